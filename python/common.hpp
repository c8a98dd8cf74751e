// The helpers every part of the `_loomwire` extension shares: raising the library's errors,
// reading Python integers and sequences with errors that name the argument, and writing words,
// rows and value classes back.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "loomwire/loomwire.hpp"

namespace loomwire::python {

namespace py = pybind11;

// Python - Errors

// The package's ExchangeError class, registered once by the package when it is imported; kept
// for the life of the process.
inline PyObject* error_class = nullptr;

// The package's CompileError class, registered the same way.
inline PyObject* compile_error_class = nullptr;

// A Python ExchangeError carrying the error's kind and payload.
py::object error_object(const ExchangeError& error);

// Raises the library's error as a Python ExchangeError.
[[noreturn]] void raise(const ExchangeError& error);

// Raises the library's error as a Python ExchangeError whose message is `sentence` (the
// library's explanation of the fault at its place) and whose `path` is `path`.
[[noreturn]] void raise_explained(const ExchangeError& error, const std::string& path,
                                  const std::string& sentence);

// Raises the compiler's error as a Python CompileError: the transfer, the kind, the library's
// error where the kind carries one (None otherwise) and the `after` entry.
[[noreturn]] void raise_compile_error(
    const CompileError& error,
    const std::optional<std::pair<std::string, std::string>>& place = std::nullopt);

// The same, naming the place in `transfers` (the list compiled) and saying the tool's sentence.
[[noreturn]] void raise_compile_error(const CompileError& error, const Topology& topology,
                                      std::span<const Transfer> transfers);

// Errors about arguments name their place in the library's notation (`transfers[0].words`,
// `receivers[1]`, `layout[2].tile`) and say `PLACE: RULE` or `PLACE VALUE: RULE`; the exception
// (TypeError or ValueError) carries the place as its `path` attribute.
[[noreturn]] void raise_at(PyObject* type, const std::string& path, const std::string& rule);
[[noreturn]] void raise_at(PyObject* type, const std::string& path, const std::string& value,
                           const std::string& rule);
// TypeError: `PATH: must be EXPECTED, not TYPE` (`words: must be an int, not str`).
[[noreturn]] void raise_not_a(py::handle object, const std::string& path,
                              std::string_view expected);
// ValueError: `PATH VALUE: must be LOWEST to HIGHEST`.
[[noreturn]] void raise_outside(const std::string& path, const py::handle& value,
                                const std::string& lowest, const std::string& highest);

// The collectives' errors, raised as the package's CollectiveError and PatternError (ValueErrors
// carrying the error's fields); defined with the collectives' classes.
[[noreturn]] void raise(const CollectiveError& error);
[[noreturn]] void raise(const PatternError& error);
// The reductions' error, raised as the package's ReductionError; defined with their classes.
[[noreturn]] void raise(const ReductionError& error);

// The value of a result (nothing for Result<void>), or the error raised.
template <class T, class E>
T unwrap(std::expected<T, E>&& result) {
  if (!result) raise(result.error());
  return *std::move(result);
}

// A library function returning Result<T>, bound as one returning T or raising ExchangeError:
// `m.def("encode_br_m", raising<&encode_br_m>, py::arg("reg"))`.
template <auto F>
struct Raising;
template <class T, class... A, bool NOEXCEPT, Result<T> (*F)(A...) noexcept(NOEXCEPT)>
struct Raising<F> {
  static T call(A... args) { return unwrap(F(args...)); }
};
template <auto F>
constexpr auto raising = &Raising<F>::call;

// An error value built from Python's fields, for the debug form and the sentence. The message
// only has to live through the call.
ExchangeError error_from(ErrorKind kind, std::uint32_t value, std::uint32_t maximum,
                         std::string_view message);

// Python - Long calls

// Work running on a thread of without_the_lock, for the module's `_workers_running()`: a test
// proves none is left after a call returns or raises.
inline std::atomic<int> workers_running{0};

// Runs `work(progress)` on a thread of its own with the interpreter lock released, so other
// Python threads run meanwhile, and every 20 ms on the calling thread checks for signals and
// passes the latest report of `progress` to `on_progress(stage, done)` (a callable, or None).
// A Ctrl-C (KeyboardInterrupt, or whatever a signal handler raises) or an exception from
// `on_progress` raises the cancel flag of `progress`; the work stops at its next poll (well
// within 100 ms), its thread is joined, and the exception propagates. Every path joins the
// thread before it returns: no work is left running after the call. `work` receives the
// Progress to put in the library call's options.
template <class Work>
std::invoke_result_t<Work&, const Progress&> without_the_lock(Work work,
                                                              const py::object& on_progress) {
  using Answer = std::invoke_result_t<Work&, const Progress&>;
  struct Shared {
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::string stage;
    double done = 0;
    bool fresh = false;
  };
  Shared shared;
  Progress progress{.report = nullptr, .cancel = &shared.cancel};
  const bool reports = !on_progress.is_none();
  if (reports) {
    progress.report = [&shared](std::string_view stage, double done) {
      const std::lock_guard<std::mutex> lock(shared.mutex);
      shared.stage.assign(stage);
      shared.done = done;
      shared.fresh = true;
    };
  }
  std::packaged_task<Answer()> task([&work, &progress] { return work(progress); });
  std::future<Answer> answer = task.get_future();
  workers_running.fetch_add(1);
  std::thread worker([&task] {
    task();
    workers_running.fetch_sub(1);
  });
  // Raises the flag and waits for the work to see it; the work then returns Cancelled, which
  // nobody reads.
  const auto stop = [&shared, &worker] {
    shared.cancel.store(true);
    const py::gil_scoped_release released;
    worker.join();
  };
  for (;;) {
    bool ready = false;
    {
      const py::gil_scoped_release released;
      ready = answer.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
    }
    if (ready) break;
    if (reports) {
      std::optional<std::pair<std::string, double>> latest;
      {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.fresh) latest.emplace(shared.stage, shared.done);
        shared.fresh = false;
      }
      if (latest) {
        try {
          on_progress(latest->first, latest->second);
        } catch (...) {
          stop();
          throw;
        }
      }
    }
    if (PyErr_CheckSignals() != 0) {
      py::error_already_set interrupt;
      stop();
      throw interrupt;
    }
  }
  worker.join();
  return answer.get();
}

// Python - Integers and sequences in

// `object` as a T, for any Python integer (or object with __index__) inside T's range; TypeError
// for anything else, ValueError naming `what` outside the range.
template <class T>
T integer_from(py::handle object, const std::string& what) {
  if (PyFloat_Check(object.ptr()) || !PyIndex_Check(object.ptr())) {
    raise_not_a(object, what, "an int");
  }
  const auto value = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
  if (!value) throw py::error_already_set();
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  constexpr auto lowest = std::numeric_limits<T>::min();
  constexpr auto highest = std::numeric_limits<T>::max();
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(long long)) {
    // Above the largest long long: read as unsigned.
    if (overflow > 0) {
      const unsigned long long large = PyLong_AsUnsignedLongLong(value.ptr());
      if (!(large == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        return static_cast<T>(large);
      }
      PyErr_Clear();
    }
  }
  const bool inside = overflow == 0 && (number < 0 ? std::cmp_greater_equal(number, lowest)
                                                   : std::cmp_less_equal(number, highest));
  if (!inside) {
    raise_outside(what, value, std::to_string(lowest), std::to_string(highest));
  }
  return static_cast<T>(number);
}

// `object` as a list or tuple (any iterable is read into one); TypeError `WHAT: must be a
// sequence of OF` for anything else.
py::object sequence_from(py::handle object, const std::string& what, std::string_view of);

// Every element of the sequence (or any iterable) `object`, each read by `read(item, name)`, its
// name `what[i]`; TypeError `WHAT: must be a sequence of OF` when `object` is none. Reading an
// element can run Python code (an __index__ method, a dict lookup) that changes a list, so the
// length is read again before each element and each element is held while it is read.
template <class T, class Read>
std::vector<T> elements_from(py::handle object, const std::string& what, std::string_view of,
                             Read read) {
  const py::object sequence = sequence_from(object, what, of);
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence.ptr())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.ptr()); ++i) {
    const auto item =
        py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(sequence.ptr(), i));
    values.push_back(read(item, place_index(what, static_cast<std::size_t>(i))));
  }
  return values;
}

// Every element of a sequence (or any iterable) of ints, named `what[i]` in errors.
template <class T>
std::vector<T> integers_from(py::handle object, const std::string& what) {
  return elements_from<T>(object, what, "ints", [](py::handle item, const std::string& name) {
    return integer_from<T>(item, name);
  });
}

std::vector<Word> words_from(py::handle object, const std::string& what);

// Nine words; ValueError `WHAT: must hold 9 words, not N` for another count.
PlanRow row_from(py::handle object, const std::string& what);

template <DescribedType T>
T described_from_dict(const py::dict& fields, const std::string& what);

// Every element of a sequence of bound values of type T; an element of a described type may also
// be a dict of its fields.
template <class T>
std::vector<T> values_from(py::handle object, const std::string& what, const char* type_name) {
  return elements_from<T>(object, what, std::string(type_name) + " values",
                          [type_name](py::handle item, const std::string& name) -> T {
                            if constexpr (DescribedType<T>) {
                              if (PyDict_Check(item.ptr())) {
                                return described_from_dict<T>(
                                    py::reinterpret_borrow<py::dict>(item), name);
                              }
                            }
                            if (!py::isinstance<T>(item)) {
                              raise_not_a(item, name, "a " + std::string(type_name));
                            }
                            return item.cast<const T&>();
                          });
}

// Python - Values out

py::list list_of(std::span<const Word> words);

// A library operation that rewrites a row in place, bound as one that returns the new row and
// leaves the caller's sequence alone: `m.def("offset_plan", rewritten_row<&offset_plan>, ...)`.
template <Result<void> (*F)(PlanRow&, std::uint32_t) noexcept>
inline py::list rewritten_row(const py::handle& row, std::uint32_t value) {
  PlanRow rewritten = row_from(row, "row");
  unwrap(F(rewritten, value));
  return list_of(rewritten);
}

template <class T>
inline py::list list_of_values(const std::vector<T>& values) {
  py::list out;
  for (const T& value : values) out.append(py::cast(value));
  return out;
}

// Installs `get` on class `cls` as the plain attribute descriptor `definition`: for attributes
// read in bulk, where the general method dispatch costs more than the value. `definition` must
// outlive the class (each user keeps a static one).
void install_attribute(py::handle cls, PyGetSetDef& definition, const char* name, const char* doc,
                       getter get);

// What `make()` returns, or nullptr with the Python error set when it throws.
template <class Make>
PyObject* guarded(Make make) noexcept {
  try {
    return make();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

// A read-only attribute `name` of class T giving a fresh list of the row `member`.
template <class T, PlanRow T::* Member>
inline void row_attribute(py::class_<T>& cls, const char* name, const char* doc) {
  static PyGetSetDef definition{};
  install_attribute(cls, definition, name, doc, [](PyObject* self, void*) -> PyObject* {
    return guarded(
        [self] { return list_of(py::handle(self).cast<const T&>().*Member).release().ptr(); });
  });
}

std::string repr_of(py::handle object);

// `Name(field=value, ...)` from fields already in their repr form.
std::string class_repr(std::string_view name,
                       std::initializer_list<std::pair<std::string_view, std::string>> fields);

std::string words_repr(std::span<const Word> words);

// Programs and sets print in full up to this many words; larger ones print their counts and
// the first few words, so that a whole exchange does not flood a terminal.
inline constexpr std::size_t REPR_WORDS = 64;
inline constexpr std::size_t REPR_SHOWN_WORDS = 4;
// Sets print every program up to this many programs (and REPR_WORDS words in all).
inline constexpr std::size_t REPR_SHOWN_PROGRAMS = 8;

std::string short_words_repr(std::span<const Word> words);

// Rows in full up to REPR_WORDS words in all; more print the first row and their count.
std::string rows_repr(std::span<const PlanRow> rows);

// A sequence of values printed in full up to REPR_SHOWN_WORDS of them; more print the first and
// their count, `[Finding(...), ... 500 findings]`.
template <class T, class Repr>
inline std::string short_values_repr(const std::vector<T>& values, Repr repr,
                                     std::string_view plural) {
  if (values.size() <= REPR_SHOWN_WORDS) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out += ", ";
      out += repr(values[i]);
    }
    return out + "]";
  }
  return "[" + repr(values.front()) + ", ... " + std::to_string(values.size()) + " " +
         std::string(plural) + "]";
}

template <class T>
inline std::string values_repr(const std::vector<T>& values) {
  return repr_of(list_of_values(values));
}

// A class for an immutable value: equality by value, a repr that shows every field (so equal
// values have equal reprs, and the hash follows the repr).
template <class T, class Repr, class Equal = std::equal_to<>>
py::class_<T> value_class(py::module_& m, const char* name, const char* doc, Repr repr,
                          Equal equal = {}) {
  py::class_<T> cls(m, name, doc);
  cls.def(
         "__eq__", [equal](const T& a, const T& b) { return equal(a, b); }, py::is_operator())
      .def("__repr__", repr)
      .def("__hash__", [repr](const T& value) { return py::hash(py::str(repr(value))); });
  return cls;
}

// Python - Values from their field descriptions

template <class M>
void field_from(py::handle object, const std::string& what, M& out);

// Pickling (and so copy and deepcopy) of a described value type: the state is the tuple of its
// fields in declaration order, each as Python sees it; restoring reads each back as an argument
// is read, so a crafted state is refused with a ValueError or TypeError naming the field
// (`TileProgram state.physical 70000: must be 0 to 65535`).
template <DescribedType T>
void pickled_by_fields(py::class_<T>& cls) {
  cls.def(py::pickle(
      [](const T& value) {
        py::list state;
        for_each_field<T>([&](const auto& info) { state.append(py::cast(info.of(value))); });
        return py::tuple(state);
      },
      [](const py::tuple& state) {
        if (state.size() != field_count<T>) {
          raise_at(PyExc_ValueError, std::string(Described<T>::name) + " state",
                   "must hold " + std::to_string(field_count<T>) + " fields, not " +
                       std::to_string(state.size()));
        }
        T value{};
        std::size_t index = 0;
        for_each_field<T>([&](const auto& info) {
          field_from(state[index++],
                     place_key(std::string(Described<T>::name) + " state", info.name),
                     info.of(value));
        });
        return value;
      }));
}

// The same for a class already registered.
template <DescribedType T>
void pickled_by_fields() {
  auto cls = py::reinterpret_borrow<py::class_<T>>(py::type::of<T>());
  pickled_by_fields<T>(cls);
}

// An enum class bound with `py::enum_` that refuses numbers naming no member: ValueError, as
// Python's own enums do.
template <class E>
void strict_enum() {
  auto cls = py::reinterpret_borrow<py::class_<E>>(py::type::of<E>());
  const py::dict members = cls.attr("__members__");
  std::vector<long long> known;
  for (const auto item : members) {
    known.push_back(integer_from<long long>(item.second, "value"));
  }
  const std::string name = py::str(cls.attr("__name__"));
  py::delattr(cls, "__init__");
  cls.def(py::init([known, name](const py::handle& value) {
            const long long number = integer_from<long long>(value, "value");
            if (std::find(known.begin(), known.end(), number) == known.end()) {
              throw py::value_error(std::to_string(number) + " is not a valid " + name);
            }
            return static_cast<E>(number);
          }),
          py::arg("value"));
}

// An enumeration bound from its name table: one member per row, named by its identifier, with
// the row's meaning as its doc where the table gives one.
template <class E>
py::enum_<E> enum_from_table(py::module_& m, const char* name, const char* doc) {
  py::enum_<E> bound(m, name, doc);
  for (const EnumName<E>& row : enum_names(E{})) {
    // Identifiers and meanings are string literals of the tables, so they end in a NUL.
    if (row.meaning.empty()) {
      bound.value(row.identifier.data(), row.value);
    } else {
      bound.value(row.identifier.data(), row.value, row.meaning.data());
    }
  }
  return bound;
}

// The member of E named `text` in its name table (by name or identifier); ValueError naming the
// place, with the nearest name when one is close.
template <class E>
E enum_from_name(const std::string& text, const std::string& place) {
  std::vector<std::string_view> names;
  for (const EnumName<E>& row : enum_names(E{})) {
    if (row.name == text || row.identifier == text) return row.value;
    names.push_back(row.name);
  }
  std::string rule = "not one of " + names_in(enum_names(E{}));
  if (const auto nearest = nearest_name(text, names)) {
    rule += "; did you mean '" + std::string(*nearest) + "'?";
  }
  raise_at(PyExc_ValueError, place, "'" + echo_text(text, 40, "'\\") + "'", rule);
}

// Python - Values from their fields

template <class T>
struct Reader;

// One field of a described value from a Python object, read as an argument of the member's type
// is (an int, a sequence of ints, a member of a bound enum, a nested value or dict, ...); errors
// name `what`.
template <class M>
void field_from(py::handle object, const std::string& what, M& out) {
  out = Reader<M>::read(object, what);
}

// A described value from a dict of some of its fields by name (the rest keep their defaults);
// TypeError names a key that is no field.
template <DescribedType T>
T described_from_dict(const py::dict& fields, const std::string& what) {
  T value{};
  for (const auto item : fields) {
    const std::string key = py::str(item.first);
    bool known = false;
    for_each_field<T>([&](const auto& info) {
      if (known || info.name != key) return;
      known = true;
      field_from(item.second, place_key(what, key), info.of(value));
    });
    if (!known) {
      std::string names;
      for_each_field<T>(
          [&](const auto& info) { names += (names.empty() ? "" : ", ") + std::string(info.name); });
      raise_at(
          PyExc_TypeError, place_key(what, key),
          "not a field of " + std::string(Described<T>::name) + " (its fields are " + names + ")");
    }
  }
  return value;
}

// Python - Typed arguments

// A parameter as the call receives it: the Python object, read inside the call so that its
// errors can name the parameter. Its name in signatures is the Python type it is read as.
template <class T>
struct Arg {
  py::handle object;
};

// A result on its way back to Python, written by `to_python`.
template <class T>
struct Out {
  T value;
};
struct Nothing {};

namespace signature {

template <class T>
struct Name {
  static constexpr auto name = py::detail::make_caster<T>::name;
};
template <class T>
  requires std::is_integral_v<T>
struct Name<T> {
  static constexpr auto name = py::detail::const_name("int");
};
template <>
struct Name<bool> {
  static constexpr auto name = py::detail::const_name("bool");
};
template <>
struct Name<std::string> {
  static constexpr auto name = py::detail::const_name("str");
};
template <>
struct Name<std::string_view> : Name<std::string> {};
template <>
struct Name<Nothing> {
  static constexpr auto name = py::detail::const_name("None");
};
template <class E>
struct Name<std::vector<E>> {
  static constexpr auto name =
      py::detail::const_name("list[") + Name<E>::name + py::detail::const_name("]");
};
template <class E>
struct Name<std::span<E>> : Name<std::vector<std::remove_const_t<E>>> {};
template <class E, std::size_t N>
struct Name<std::array<E, N>> : Name<std::vector<E>> {};
template <class E>
struct Name<std::optional<E>> {
  static constexpr auto name = Name<E>::name + py::detail::const_name(" | None");
};
template <class A, class B>
struct Name<std::tuple<A, B>> {
  static constexpr auto name = py::detail::const_name("tuple[") + Name<A>::name +
                               py::detail::const_name(", ") + Name<B>::name +
                               py::detail::const_name("]");
};

// Arguments: any sequence where the library takes a list.
template <class T>
struct ArgName : Name<T> {};
template <class E>
struct ArgName<std::vector<E>> {
  static constexpr auto name =
      py::detail::const_name("Sequence[") + Name<E>::name + py::detail::const_name("]");
};
template <class E, std::size_t N>
struct ArgName<std::array<E, N>> : ArgName<std::vector<E>> {};

}  // namespace signature

// Python - Reading arguments

// A Python object as the library's type T, with errors that name it `name`: integers in T's
// range, None or a value for an optional, str for text, bool, float (or int) for a real, and
// instances of the bound classes and enums; sequences of any of these, and rows of nine words.
template <class T>
struct Reader {
  static T read(py::handle object, const std::string& name) {
    if constexpr (std::is_same_v<T, bool>) {
      if (!PyBool_Check(object.ptr())) {
        raise_not_a(object, name, "a bool");
      }
      return object.ptr() == Py_True;
    } else if constexpr (std::is_integral_v<T>) {
      return integer_from<T>(object, name);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!PyFloat_Check(object.ptr()) && !PyLong_Check(object.ptr())) {
        raise_not_a(object, name, "a float");
      }
      return static_cast<T>(PyFloat_AsDouble(object.ptr()));
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!PyUnicode_Check(object.ptr())) {
        raise_not_a(object, name, "a str");
      }
      return object.cast<std::string>();
    } else {
      // A request may also be given as a dict of its fields.
      if constexpr (DescribedType<T>) {
        if (PyDict_Check(object.ptr())) {
          return described_from_dict<T>(py::reinterpret_borrow<py::dict>(object), name);
        }
      }
      // An enumeration with a name table may also be given by name, as batch and the tool
      // write it ("all-gather") or as its member is spelt ("AllGather").
      if constexpr (std::is_enum_v<T> && requires(T value) { enum_names(value); }) {
        if (PyUnicode_Check(object.ptr()))
          return enum_from_name<T>(object.cast<std::string>(), name);
      }
      if (!py::isinstance<T>(object)) {
        raise_not_a(object, name,
                    "a " + py::str(py::type::of<T>().attr("__name__")).cast<std::string>());
      }
      return object.cast<T>();
    }
  }
};
template <class E>
struct Reader<std::optional<E>> {
  static std::optional<E> read(py::handle object, const std::string& name) {
    if (object.is_none()) return std::nullopt;
    return Reader<E>::read(object, name);
  }
};
template <>
struct Reader<PlanRow> {
  static PlanRow read(py::handle object, const std::string& name) { return row_from(object, name); }
};
template <>
struct Reader<std::vector<PlanRow>> {
  static std::vector<PlanRow> read(py::handle object, const std::string& name) {
    return elements_from<PlanRow>(object, name, "rows", row_from);
  }
};
template <class E>
struct Reader<std::vector<E>> {
  static std::vector<E> read(py::handle object, const std::string& name) {
    if constexpr (std::is_integral_v<E>) {
      return integers_from<E>(object, name);
    } else {
      return values_from<E>(
          object, name, py::str(py::type::of<E>().attr("__name__")).cast<std::string>().c_str());
    }
  }
};

// The value of a parameter received as Arg<T>, read as T; errors name it `name`.
template <class T>
T read(const Arg<T>& argument, const std::string& name) {
  return Reader<T>::read(argument.object, name);
}

// Python - Classes from their field descriptions

// A described value's constructor: one keyword per field, in declaration order, each defaulting
// to the field of a default-constructed value and read by its type.
template <DescribedType T, std::size_t... I>
void init_from_fields(py::class_<T>& cls, std::index_sequence<I...> /*fields*/) {
  using Fields = std::remove_const_t<decltype(Described<T>::fields)>;
  const T defaults{};
  cls.def(py::init([](Arg<typename std::tuple_element_t<I, Fields>::member_type>... args) {
            T value{};
            (field_from(args.object, std::string(std::get<I>(Described<T>::fields).name),
                        std::get<I>(Described<T>::fields).of(value)),
             ...);
            return value;
          }),
          py::arg_v(std::get<I>(Described<T>::fields).name.data(),
                    py::cast(std::get<I>(Described<T>::fields).of(defaults)))...);
}

// `Name(field=value, ...)` with every field of a described value (enums by their names).
template <DescribedType T>
std::string fields_repr(const T& value) {
  std::string out(Described<T>::name);
  out += '(';
  bool first = true;
  for_each_field<T>([&](const auto& info) {
    if (!first) out += ", ";
    first = false;
    out += info.name;
    out += '=';
    using Member = typename std::remove_cvref_t<decltype(info)>::member_type;
    const py::object field = py::cast(info.of(value));
    out += std::is_enum_v<Member> ? py::str(field).cast<std::string>() : repr_of(field);
  });
  return out + ")";
}

// Equality, a repr (every field by name unless `repr` says otherwise), a hash following it,
// pickling, and a read-only property per field.
template <DescribedType T, class Repr = std::string (*)(const T&)>
py::class_<T> described_class(py::module_& m, const char* doc, Repr repr = &fields_repr<T>) {
  py::class_<T> cls = value_class<T>(m, std::string(Described<T>::name).c_str(), doc, repr);
  for_each_field<T>([&](const auto& info) {
    cls.def_property_readonly(info.name.data(),
                              [info](const T& value) { return py::cast(info.of(value)); });
  });
  pickled_by_fields<T>(cls);
  return cls;
}

// A described value's class (described_class) with its constructor (init_from_fields); a call of
// the wrong shape says what is wrong in Python's own words (explain_constructor_arguments).
template <DescribedType T, class Repr = std::string (*)(const T&)>
py::class_<T> described_value_class(py::module_& m, const char* doc, Repr repr = &fields_repr<T>);

// Python - Constructor arguments

// Raises the TypeError for a call of `type`'s constructor (parameters `names`, `required` where
// they have no default) with `args` and `kwargs`: too many arguments, an unknown or repeated
// keyword, a missing argument, or else that it cannot take them.
[[noreturn]] void explain_call(const std::string& type, const std::vector<std::string>& names,
                               const std::vector<bool>& required, const py::args& args,
                               const py::kwargs& kwargs);

// After a class's constructor is bound: one more overload that takes whatever the bound one
// does not (a missing required argument, an unknown keyword, too many or repeated arguments) and
// raises TypeError saying which, in Python's own words, instead of the generic "incompatible
// constructor arguments". The parameter names and defaults are the bound constructor's. Every
// parameter of that constructor must be received as Arg<T>, so that it matches any value and only
// the shape of a call can fall through to this overload.
template <class T>
void explain_constructor_arguments(py::class_<T>& cls) {
  const py::handle function = py::detail::get_function(cls.attr("__init__"));
  const py::handle self = PyCFunction_GET_SELF(function.ptr());
  if (!self || !py::isinstance<py::capsule>(self)) {
    throw std::runtime_error("explain_constructor_arguments: the constructor is not bound yet");
  }
  const auto capsule = py::reinterpret_borrow<py::capsule>(self);
  const auto* record = capsule.get_pointer<py::detail::function_record>();
  std::vector<std::string> names;
  std::vector<bool> required;
  // The first argument of a constructor is the instance under construction.
  for (std::size_t i = 1; i < record->args.size(); ++i) {
    names.emplace_back(record->args[i].name);
    required.push_back(!record->args[i].value);
  }
  const std::string type = py::str(cls.attr("__name__"));
  cls.def(py::init([names, required, type](const py::args& args, const py::kwargs& kwargs) -> T {
            explain_call(type, names, required, args, kwargs);
          }),
          "Any other call: raises TypeError naming the argument at fault.");
}

// Python - Word views

// Words a Python object owns (a row of a plan, a program's words), as a WordView shows them:
// `columns` words from `data`, or `rows` rows of `columns` words, one after another.
struct WordView {
  const Word* data = nullptr;
  std::size_t rows = 0;     // 0: one dimension of `columns` words
  std::size_t columns = 0;  // words per row
};

// A new loomwire.WordView of `view`, holding a reference to `owner` (whose words they must be);
// a read-only buffer (unsigned 32-bit, one or two dimensions), so numpy.asarray(view) and
// memoryview(view) read the words where they are. Defined with the encoding part.
PyObject* new_word_view(PyObject* owner, const WordView& view);

// An attribute `name` of class T giving a WordView of `View(value)`: reading views in bulk is
// what views are for, so the getter makes the view object directly.
template <class T, WordView (*View)(const T&)>
inline void view_attribute(py::class_<T>& cls, const char* name, const char* doc) {
  static PyGetSetDef definition{};
  install_attribute(cls, definition, name, doc, [](PyObject* self, void*) -> PyObject* {
    return guarded([self] { return new_word_view(self, View(py::handle(self).cast<const T&>())); });
  });
}

// A one-dimensional view of `words`.
inline WordView words_view(std::span<const Word> words) {
  return WordView{words.data(), 0, words.size()};
}

template <DescribedType T, class Repr>
py::class_<T> described_value_class(py::module_& m, const char* doc, Repr repr) {
  py::class_<T> cls = described_class<T>(m, doc, repr);
  init_from_fields(cls, std::make_index_sequence<field_count<T>>{});
  explain_constructor_arguments(cls);
  return cls;
}

}  // namespace loomwire::python

namespace pybind11::detail {

template <class T>
struct type_caster<loomwire::python::Arg<T>> {
  loomwire::python::Arg<T> value;
  static constexpr auto name = loomwire::python::signature::ArgName<T>::name;
  bool load(handle source, bool /*convert*/) {
    value.object = source;
    return true;
  }
  template <class U>
  using cast_op_type = loomwire::python::Arg<T>&;
  explicit operator loomwire::python::Arg<T>&() { return value; }
};

template <class T>
struct type_caster<loomwire::python::Out<T>> {
  static constexpr auto name = loomwire::python::signature::Name<T>::name;
  static handle cast(loomwire::python::Out<T>&& out, return_value_policy /*policy*/,
                     handle /*parent*/);
};

}  // namespace pybind11::detail
