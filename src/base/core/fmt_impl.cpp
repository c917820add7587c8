// fmt's compiled part, built once here: the program links fmt in rather
// than as a shared library, and its header-only form would compile these
// functions into every file that formats (a third more build time).
// format.h declares the four instantiations below as defined elsewhere;
// the rest of format-inl.h is ordinary functions, defined once by this file.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
}  // namespace detail
FMT_END_NAMESPACE
