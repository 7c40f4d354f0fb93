// Remote: one remote party of a strategy: a face (a shared handle of its state) or a node
// known only by its id. It names where an interest or a request came from, so that what
// answers it can be routed back. Copying it is its clone_box: a face Remote copies the handle
// and still identifies the same face.
// Display: the face's display form, or the id's hex text; debug: "Remote(" + the content's
// debug form + ")".
// Thread safety: a value type; a face Remote shares the face state with other holders.
#pragma once

#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/text_forms.hpp>
#include <qurel/protocol/qurel_id.hpp>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <variant>

namespace qurel::net::routing::hat {

class Remote {
 public:
  explicit Remote(std::shared_ptr<FaceState> face) : content_(std::move(face)) {}
  explicit Remote(const protocol::QurelIdProto& qid) : content_(qid) {}

  // The face, or nullptr when this Remote is a node id.
  const std::shared_ptr<FaceState>* as_face() const { return std::get_if<std::shared_ptr<FaceState>>(&content_); }
  // The node id, or nullptr when this Remote is a face.
  const protocol::QurelIdProto* as_qid() const { return std::get_if<protocol::QurelIdProto>(&content_); }

  Remote clone_box() const { return *this; }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  std::variant<std::shared_ptr<FaceState>, protocol::QurelIdProto> content_;
};

}  // namespace qurel::net::routing::hat

// "{}" the display form, "{:?}" the debug form.
template <>
struct fmt::formatter<qurel::net::routing::hat::Remote> : qurel::net::routing::DisplayOrDebugFormatter {
  template <class FormatContext>
  auto format(const qurel::net::routing::hat::Remote& r, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? r.debug_string() : r.to_string());
  }
};
