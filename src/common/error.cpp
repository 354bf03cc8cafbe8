/*
 * Builds and searches chains of errors linked by cause. An Impl is shared between copies and is
 * const once stored, so each change clones it and leaves other holders of the same error
 * unaffected.
 */
#include "common/error.h"

namespace enactor {

Error::Error(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl_ = std::move(impl);
}

Error Error::WithCause(std::string text, Error cause) {
  Error e(std::move(text));
  auto impl = std::make_shared<Impl>(*e.impl_);
  impl->cause = std::make_shared<const Error>(std::move(cause));
  e.impl_ = std::move(impl);
  return e;
}

Error Error::Wrap(std::string_view wrapping, Error cause) {
  std::string text(wrapping);
  text += ": ";
  // The cause's text is copied before the cause is moved away: "open" around "no such file" gives
  // "open: no such file".
  text += cause.text();
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCode(ErrorCode code) const {
  Error copy = *this;
  auto impl = std::make_shared<Impl>(*impl_);
  impl->code = code;
  copy.impl_ = std::move(impl);
  return copy;
}

bool Error::Is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->impl_->code == code) return true;
  }
  return false;
}

bool Error::Contains(std::string_view needle) const { return impl_->text.find(needle) != std::string::npos; }

}  // namespace enactor
