// What tells a plug-in library built to fit this node from one that is not: its loader
// version (one number that changes whenever the entry points or the records they return
// change) and its Compatibility record (compiler, stack version with its commit, feature set).
// The node asks for the loader version first, then for the record, and compares both with
// its own before it asks for the plug-in (vtable.hpp). Part of the plug-in boundary:
// standard types only.
//
// A plug-in library exports, with C linkage:
//   std::uint64_t get_plugin_loader_version();   // kPluginLoaderVersion
//   qurel::plugin::Compatibility get_compatibility();
//   void load_plugin(qurel::plugin::LoadPluginResult* result);   (vtable.hpp)
// Loading a library runs its initialisers before any of these checks: only trusted
// libraries may be configured.
// Thread safety: plain values.
#pragma once

#include <cstdint>

namespace qurel::plugin {

inline constexpr std::uint64_t kPluginLoaderVersion = 2;

// The stack's feature set; every feature preceded by one blank.
inline constexpr const char* kQurelFeatures =
    " qurel/auth_pubkey qurel/auth_usrpwd qurel/shared-memory qurel/transport_multilink qurel/transport_quic"
    " qurel/transport_tcp qurel/transport_tls qurel/transport_udp qurel/transport_unixsock-stream"
    " qurel/transport_ws qurel/unstable qurel/default";

// The compiler that built one side. `commit` is the compiler's own identification.
struct CompilerVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  bool stable = true;  // a release of the compiler, not a development build
  const char* commit = "";
};

// The texts point to constant text of the side that made the record: a plug-in's record is
// valid only while its library stays loaded.
struct Compatibility {
  CompilerVersion compiler_version;
  const char* qurel_version = "";  // the stack's version, "-", its commit
  const char* qurel_features = "";
};

// The record of the compiler building the calling unit: what a plug-in's get_compatibility
// reports.
constexpr CompilerVersion this_compiler_version() noexcept {
  return CompilerVersion{__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__, true, __VERSION__};
}

}  // namespace qurel::plugin

extern "C" {
// The entry points, declared here so that a plug-in's definitions are checked against them;
// the node itself finds them by name in each library.
std::uint64_t get_plugin_loader_version();
qurel::plugin::Compatibility get_compatibility();
}
