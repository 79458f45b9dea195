// Error values with a chain of context messages.
//
// An Error holds its messages outermost first: the message of the operation
// that failed last, over the cause it reports, over that cause's own cause.
// Its one-line form joins them with ": " ("outer: cause: root cause"); that
// form is what error details and standard-error lines show.
//
// Results are std::expected<T, Error>. Add context on the way up with
// `context(...)`/`with_context(...)`, and propagate with TRY / TRY_CTX.
//
// Besides its messages an Error may carry the HTTP status of the failed
// request it stems from (the HTTP client attaches it to its status errors),
// so that callers branch on the status, never on the wording.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // A new error whose outermost message is `outer`, over this one.
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }

  // The HTTP status attached at the root, kept through every context
  // message; nothing when none was attached.
  std::optional<long> http_status() const { return http_status_; }
  [[nodiscard]] Error with_http_status(long status) && {
    http_status_ = status;
    return std::move(*this);
  }

  // "outer: cause: cause".
  std::string to_string() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  std::optional<long> http_status_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// `return base::fail("message");` from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Wraps a failed result's error in one more context message; a success passes.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected(std::move(result).error().context(std::move(outer)));
  return result;
}

// Lazily built context: `make_message` runs only on failure.
template <class T, class F>
  requires std::invocable<F>
Result<T> with_context_fn(Result<T> result, F&& make_message) {
  if (!result) return std::unexpected(std::move(result).error().context(std::string(make_message())));
  return result;
}

namespace detail {
template <class T>
decltype(auto) take_value(Result<T>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return T(std::move(*r));
  }
}
}  // namespace detail

}  // namespace base

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, otherwise yields the value (nothing for Result<void>).
#define TRY(expr)                                                              \
  ({                                                                           \
    auto&& vlr_try_result_ = (expr);                                           \
    if (!vlr_try_result_) return std::unexpected(std::move(vlr_try_result_).error()); \
    ::base::detail::take_value(std::move(vlr_try_result_));                    \
  })

// TRY_CTX(expr, message): as TRY, adding `message` (evaluated only on failure)
// as the outer context of the returned error.
#define TRY_CTX(expr, message)                                                 \
  ({                                                                           \
    auto&& vlr_try_result_ = (expr);                                           \
    if (!vlr_try_result_)                                                      \
      return std::unexpected(std::move(vlr_try_result_).error().context(std::string(message))); \
    ::base::detail::take_value(std::move(vlr_try_result_));                    \
  })
