// The operations of the shared table (loomwire/operations.hpp) as Python functions and Topology
// methods: the keyword arguments are the table's parameter names, every argument is read by the
// type of the library's parameter with errors that name it, and the answer is the library's
// result with its error raised. A parameter the library rewrites in place is copied in and
// returned: alone when the function returns nothing, else as (rewritten, result).
#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "common.hpp"
#include "loomwire/operations.hpp"

namespace loomwire::python {
namespace {

using operations::IN_PLACE;
using operations::Storage;

// Python - Writing answers

template <class T>
py::object to_python(const T& value);

template <class E>
py::object sequence_to_python(std::span<const E> values) {
  if constexpr (std::is_same_v<E, Word>) {
    return list_of(values);
  } else {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), to_python(values[i]).release().ptr());
    }
    return out;
  }
}

template <class T>
py::object to_python(const T& value) {
  if constexpr (std::is_same_v<T, Nothing>) {
    return py::none();
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return py::str(value.data(), value.size());
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    if constexpr (std::is_same_v<T, std::optional<typename T::value_type>>) {
      return value ? to_python(*value) : py::none();
    } else {
      return sequence_to_python<typename T::value_type>(
          std::span<const typename T::value_type>(value.data(), value.size()));
    }
  } else if constexpr (requires { std::tuple_size<T>::value; }) {
    return py::make_tuple(to_python(std::get<0>(value)), to_python(std::get<1>(value)));
  } else {
    return py::cast(value);
  }
}

// Python - The call

using operations::Signature;

// Whether F is Topology::multicast.
template <auto F>
constexpr bool IS_MULTICAST = [] {
  if constexpr (std::is_same_v<decltype(F), decltype(&Topology::multicast)>) {
    return F == &Topology::multicast;
  } else {
    return false;
  }
}();

// The library's value for a result: Result<T> gives T, nothing gives Nothing.
template <class R>
struct Unwrapped {
  using Type = R;
};
template <>
struct Unwrapped<void> {
  using Type = Nothing;
};
template <class T, class E>
struct Unwrapped<std::expected<T, E>> : Unwrapped<T> {};

// What Python gets back: the result, or the rewritten first parameter (with the result, when
// there is one).
template <class Value, class Rewritten>
struct Answer {
  using Type = std::tuple<Rewritten, Value>;
};
template <class Value>
struct Answer<Value, void> {
  using Type = Value;
};
template <class Rewritten>
struct Answer<Nothing, Rewritten> {
  using Type = Rewritten;
};
template <>
struct Answer<Nothing, void> {
  using Type = Nothing;
};

template <auto F, class Params = typename Signature<decltype(F)>::Params,
          class Indices = std::make_index_sequence<std::tuple_size_v<Params>>>
struct Bound;

template <auto F, class... P, std::size_t... I>
struct Bound<F, std::tuple<P...>, std::index_sequence<I...>> {
  using Traits = Signature<decltype(F)>;
  using Value = typename Unwrapped<typename Traits::Result>::Type;
  static constexpr bool REWRITES = (false || ... || IN_PLACE<P>);
  static_assert(!REWRITES || (IN_PLACE<std::tuple_element_t<0, std::tuple<P..., void>>> &&
                              (0 + ... + static_cast<int>(IN_PLACE<P>)) == 1),
                "only the first parameter may be rewritten in place");
  using Rewritten = std::conditional_t<
      REWRITES, typename Storage<std::tuple_element_t<0, std::tuple<P..., void>>>::Type, void>;
  using Type = typename Answer<Value, Rewritten>::Type;

  static inline std::array<std::string, sizeof...(P)> names{};

  static Type invoke(const Topology* topology, const Arg<P>&... args) {
    std::tuple<typename Storage<P>::Type...> values{
        Reader<typename Storage<P>::Type>::read(args.object, names[I])...};
    const auto call = [&]() -> decltype(auto) {
      if constexpr (std::is_void_v<typename Traits::Object>) {
        return F(std::get<I>(values)...);
      } else {
        return operations::call_on<F>(*topology, std::get<I>(values)...);
      }
    };
    Value value{};
    if constexpr (std::is_void_v<typename Traits::Result>) {
      call();
    } else if constexpr (std::is_same_v<typename Traits::Result, Result<void>>) {
      unwrap(call());
    } else if constexpr (!std::is_same_v<typename Traits::Result, Value>) {
      value = unwrap(call());
    } else {
      value = call();
    }
    if constexpr (!REWRITES) {
      return value;
    } else if constexpr (std::is_same_v<Value, Nothing>) {
      return std::get<0>(std::move(values));
    } else {
      return Type{std::get<0>(std::move(values)), std::move(value)};
    }
  }

  static Out<Type> function(Arg<P>... args) { return {invoke(nullptr, args...)}; }
  static Out<Type> method(const Topology& topology, Arg<P>... args) {
    return {invoke(&topology, args...)};
  }
  // The same call under a keyword the module accepted before: warns, then answers.
  static Out<Type> deprecated(Arg<P>... args) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, deprecation.c_str(), 1) != 0) {
      throw py::error_already_set();
    }
    return function(args...);
  }
  static inline std::string deprecation;
};

// Binds each plain row as a function of the module, or a method of Topology for a Topology
// member; custom rows are bound by hand in their areas.
class TableVisitor {
 public:
  explicit TableVisitor(py::module_& m) : m_(m), topology_(m.attr("Topology")) {}

  template <auto F, unsigned FLAGS, std::size_t N>
  void operation(std::string_view name, std::string_view doc,
                 const std::array<std::string_view, N>& keys) {
    // A row the module binds by hand in its own shape is bound in its area.
    if constexpr ((FLAGS & operations::PYTHON_SHAPED) == 0) bind_row<F>(name, doc, keys);
  }

  template <std::size_t N>
  void custom(std::string_view /*name*/, const std::array<std::string_view, N>& /*keys*/) {}

 private:
  template <auto F, std::size_t N>
  void bind_row(std::string_view name, std::string_view doc,
                const std::array<std::string_view, N>& keys) {
    using B = Bound<F>;
    for (std::size_t i = 0; i < N; ++i) B::names[i] = std::string(keys[i]);
    const std::string op(name);
    const std::string text(doc);
    if constexpr (std::is_void_v<typename Signature<decltype(F)>::Object>) {
      define(op, text, &B::function, keys, std::make_index_sequence<N>{});
      for (const operations::OldKeyword& old : operations::OLD_PYTHON_KEYWORDS) {
        if (old.op != name) continue;
        std::array<std::string_view, N> old_keys = keys;
        for (std::string_view& key : old_keys) {
          if (key == old.name) key = old.old_name;
        }
        B::deprecation = op + "(): the keyword " + std::string(old.old_name) +
                         " is deprecated; use " + std::string(old.name);
        define(op,
               "Deprecated keyword " + std::string(old.old_name) + "; use " +
                   std::string(old.name) + ".",
               &B::deprecated, old_keys, std::make_index_sequence<N>{});
      }
    } else {
      define_method<F>(op, text, &B::method, keys,
                       std::make_index_sequence<IS_MULTICAST<F> ? N - 1 : N>{});
    }
  }

  template <class Function, std::size_t N, std::size_t... I>
  void define(const std::string& op, const std::string& doc, Function function,
              const std::array<std::string_view, N>& keys, std::index_sequence<I...> /*i*/) {
    m_.def(op.c_str(), function, py::arg(keep(keys[I]))..., keep(doc));
  }

  // A Topology method. multicast's schedule offset may be left out in Python, meaning none.
  template <auto F, class Function, std::size_t N, std::size_t... I>
  void define_method(const std::string& op, const std::string& doc, Function function,
                     const std::array<std::string_view, N>& keys, std::index_sequence<I...> /*i*/) {
    auto cls = py::reinterpret_borrow<py::class_<Topology>>(topology_);
    if constexpr (IS_MULTICAST<F>) {
      cls.def(op.c_str(), function, py::arg(keep(keys[I]))..., py::arg_v(keep(keys[N - 1]), 0U),
              keep(doc));
    } else {
      using Params = typename Signature<decltype(F)>::Params;
      cls.def(op.c_str(), function, arg_of<std::tuple_element_t<I, Params>>(keep(keys[I]))...,
              keep(doc));
    }
  }

  // A parameter's keyword; one of a type the table lets callers leave out defaults to its value.
  template <class P>
  static auto arg_of(const char* name) {
    using Stored = typename Storage<P>::Type;
    if constexpr (operations::DEFAULTED<Stored>) {
      // Shown in signatures as the call that makes the default.
      static const std::string shown = std::string(Described<Stored>::name) + "()";
      return py::arg_v(name, Stored{}, shown.c_str());
    } else {
      return py::arg(name);
    }
  }

  // Names and docstrings live as long as the module: pybind11 keeps the pointers.
  static const char* keep(std::string_view text) {
    static std::vector<std::unique_ptr<std::string>> kept;
    kept.push_back(std::make_unique<std::string>(text));
    return kept.back()->c_str();
  }

  py::module_& m_;
  py::object topology_;
};

}  // namespace

void bind_table(py::module_& m) {
  TableVisitor visitor(m);
  operations::visit_operations(visitor);
}

}  // namespace loomwire::python

namespace pybind11::detail {

template <class T>
handle type_caster<loomwire::python::Out<T>>::cast(loomwire::python::Out<T>&& out,
                                                   return_value_policy /*policy*/,
                                                   handle /*parent*/) {
  return loomwire::python::to_python(out.value).release();
}

}  // namespace pybind11::detail
