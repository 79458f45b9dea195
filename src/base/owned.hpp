// Owning handles for what C libraries hand out: one object, reference or
// handle, given back exactly once with the library's own release function
// when the handle goes, or handed on with release(). A null handle is never
// given back.
//
//   Owned<DIR, ::closedir> listing(::opendir(path));
//   Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
//   Owned<void, plist_free> root(node);                    // a handle typedef'd as void*
//   Owned<std::remove_pointer_t<acl_t>, acl_free> acl(acl_get_fd(fd));
//   Owned<void, acl_free> qualifier(acl_get_qualifier(entry));
//   if (zip_open_from_source(source.get(), ...)) source.release();  // now the archive's
//
// `Release` is called with the pointer; what it returns is dropped. It may be
// a plain function, one declared noexcept or with attributes, or a lambda
// without captures where the name alone does not pick one function (an
// overloaded one, say): Owned<T, [](T* p) { close(p); }>.
#pragma once

#include <memory>

namespace base {

// Gives a pointer back with `Release`.
template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const noexcept {
    static_cast<void>(Release(p));
  }
};

// Holds one T, given back with `Release`.
template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

}  // namespace base
