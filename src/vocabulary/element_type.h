// The vocabulary every layer shares: the seven element types, their one type
// list and their names.
//
// Everything numeric in the module is generic over these types and exists
// once per type; one type list drives the engine's instantiations, the
// dispatch on a NumPy array's element type and the tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace morvanel {

enum class ElementType : std::uint8_t { u8, u16, i16, i32, i64, f32, f64 };

template <class... Ts>
struct TypeList {};

/// In the order of the names in the unsupported-dtype message.
using ElementTypes =
    TypeList<std::uint8_t, std::uint16_t, std::int16_t, std::int32_t, std::int64_t, float, double>;

/// Expands X(type) for each element type, in the order of `ElementTypes`:
/// explicit instantiations cannot be written as a pack expansion.
#define MORVANEL_FOR_EACH_ELEMENT_TYPE(X) \
  X(std::uint8_t)                         \
  X(std::uint16_t)                        \
  X(std::int16_t)                         \
  X(std::int32_t)                         \
  X(std::int64_t)                         \
  X(float)                                \
  X(double)

#define MORVANEL_ELEMENT_TYPE_ENTRY(T) , T
namespace detail {
template <class Ignored, class... Ts>
TypeList<Ts...> drop_first(TypeList<Ignored, Ts...>);
}  // namespace detail
static_assert(
    std::is_same_v<decltype(detail::drop_first(TypeList<void MORVANEL_FOR_EACH_ELEMENT_TYPE(
                                                   MORVANEL_ELEMENT_TYPE_ENTRY)>{})),
                   ElementTypes>,
    "MORVANEL_FOR_EACH_ELEMENT_TYPE lists the types of ElementTypes");
#undef MORVANEL_ELEMENT_TYPE_ENTRY

template <class T>
struct ElementTraits;

template <>
struct ElementTraits<std::uint8_t> {
  static constexpr ElementType type = ElementType::u8;
  static constexpr std::string_view name = "u8";
};
template <>
struct ElementTraits<std::uint16_t> {
  static constexpr ElementType type = ElementType::u16;
  static constexpr std::string_view name = "u16";
};
template <>
struct ElementTraits<std::int16_t> {
  static constexpr ElementType type = ElementType::i16;
  static constexpr std::string_view name = "i16";
};
template <>
struct ElementTraits<std::int32_t> {
  static constexpr ElementType type = ElementType::i32;
  static constexpr std::string_view name = "i32";
};
template <>
struct ElementTraits<std::int64_t> {
  static constexpr ElementType type = ElementType::i64;
  static constexpr std::string_view name = "i64";
};
template <>
struct ElementTraits<float> {
  static constexpr ElementType type = ElementType::f32;
  static constexpr std::string_view name = "f32";
};
template <>
struct ElementTraits<double> {
  static constexpr ElementType type = ElementType::f64;
  static constexpr std::string_view name = "f64";
};

template <class T>
concept Element = requires { ElementTraits<T>::type; };

template <class T>
inline constexpr bool is_float_element = std::is_floating_point_v<T>;

}  // namespace morvanel
