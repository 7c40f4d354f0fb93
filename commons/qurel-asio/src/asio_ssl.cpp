// The single translation unit that holds Boost.Asio's compiled TLS code.
#include <boost/asio/ssl/impl/src.hpp>
