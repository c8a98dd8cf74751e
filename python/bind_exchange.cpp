// The values of whole exchanges: transfers and their receivers, expected layouts, tile programs
// and program sets.

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "common.hpp"
#include "exchange_values.hpp"

namespace loomwire::python {
namespace {

// Serves both as the repr of the Python class and as the element printer inside a Transfer's repr,
// so a receiver reads the same alone and nested.
std::string receiver_repr(const TransferReceiver& r) {
  return class_repr("TransferReceiver",
                    {{"tile", std::to_string(r.tile)}, {"address", std::to_string(r.address)}});
}

// A named function, because view_attribute takes it as a template argument. The view is made from
// the program's own vector, so it depends on that vector staying alive and unmoved.
WordView program_words_view(const TileProgram& program) { return words_view(program.words); }
WordView stored_words_view(const StoredWords& stored) { return words_view(stored.words); }

// `what` is turned into a Python str before repr_of, so it is shown as Python shows strings, while
// the numbers go in as plain decimals. program_set_repr reuses this function for the stored words
// of a set.
std::string stored_repr(const StoredWords& s) {
  return class_repr("StoredWords", {{"what", repr_of(py::str(s.what))},
                                    {"physical", std::to_string(s.physical)},
                                    {"address", std::to_string(s.address)},
                                    {"words", short_words_repr(s.words)}});
}

// The index of a program in a set, negative ones counted from the end; IndexError outside it.
std::size_t program_index(const ProgramSet& set, const py::handle& index) {
  // The size is signed so that it can be added to a negative index and compared with it without
  // wrapping round.
  const auto size = static_cast<long long>(set.programs.size());
  long long i = integer_from<long long>(index, "index");
  // In a set of 4, index -1 becomes 3 and is accepted, -5 becomes -1 and is refused, and 4 is left
  // alone and refused. In an empty set no index passes the next check.
  if (i < 0) i += size;
  if (i < 0 || i >= size) {
    // Quotes the index as the caller gave it, so -5 is reported as -5 and not as the adjusted -1.
    // IndexError is what Python's sequence protocol expects for a position outside the range.
    throw py::index_error("program index " + repr_of(index) + " is outside a set of " +
                          std::to_string(size));
  }
  return static_cast<std::size_t>(i);
}

// Follows Python's own slice rules by leaving the arithmetic to the C API: unpack the slice, clip
// it to the size of the set, then step through it. The result is a plain list and not a
// ProgramSet, so the horizon, title and stored words are not carried over.
py::list programs_in_slice(const ProgramSet& set, const py::handle& slice) {
  Py_ssize_t start = 0;
  Py_ssize_t stop = 0;
  Py_ssize_t step = 0;
  // Unpacking fails on a step of zero or on bounds that are not integers. Python's error is
  // already set then and is passed on as it is.
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) != 0) throw py::error_already_set();
  // Clips start and stop in place and returns how many elements the slice selects. For 5 programs
  // and [::-2], start becomes 4 and the length 3, so the loop takes programs 4, 2 and 0. Bounds
  // beyond the ends shorten the list and raise nothing.
  const Py_ssize_t length =
      PySlice_AdjustIndices(static_cast<Py_ssize_t>(set.programs.size()), &start, &stop, step);
  py::list out;
  for (Py_ssize_t i = 0; i < length; ++i) {
    // The clipped start and length keep start + i * step inside the vector, also for a negative
    // step, so the cast to an unsigned index cannot wrap.
    out.append(py::cast(set.programs[static_cast<std::size_t>(start + i * step)]));
  }
  return out;
}

void define_exchanges(py::module_& m) {
  enum_from_table<ProgramRole>(m, "ProgramRole",
                               "The parts a tile plays that the tool and the library name.");
  auto receiver_class = value_class<TransferReceiver>(
      m, "TransferReceiver", "One receiver of a transfer: a logical tile and its buffer address.",
      &receiver_repr);
  receiver_class
      .def(py::init([](Arg<std::uint16_t> tile, Arg<std::uint32_t> address) {
             // The parameters arrive as Arg wrappers, not as finished numbers. read converts each
             // one here and is given its name, so that an error can say which argument was wrong.
             return TransferReceiver{read(tile, "tile"), read(address, "address")};
           }),
           py::arg("tile"), py::arg("address") = 0)
      .def_readonly("tile", &TransferReceiver::tile)
      .def_readonly("address", &TransferReceiver::address);
  explain_constructor_arguments(receiver_class);

  auto transfer_class = value_class<Transfer>(
      m, "Transfer",
      "`words` words from byte `source_address` of logical tile `sender` to every receiver,\n"
      "started after every transfer listed in `after` (indices into the transfer list) ends.\n"
      "A receiver may be given as a TransferReceiver, a (tile, address) tuple or a\n"
      "{'tile': ..., 'address': ...} dict.",
      [](const Transfer& t) {
        return class_repr(
            "Transfer", {{"sender", std::to_string(t.sender)},
                         {"source_address", std::to_string(t.source_address)},
                         {"words", std::to_string(t.words)},
                         {"receivers", short_values_repr(t.receivers, &receiver_repr, "receivers")},
                         {"after", short_words_repr(t.after)}});
      });
  // `source_address` has a default but the later `words` has none, so a caller who leaves out the
  // address must pass `words` and `receivers` by keyword: Transfer(3, words=4, receivers=[(5,
  // 0)]). The default of `after` is an empty tuple, which cannot be changed between calls as a
  // shared list could.
  transfer_class
      .def(py::init([](Arg<std::uint16_t> sender, Arg<std::uint32_t> source_address,
                       Arg<std::uint32_t> words, Arg<std::vector<TransferReceiver>> receivers,
                       Arg<std::vector<std::uint32_t>> after) {
             // The values must stand in the field order of Transfer. Braces evaluate them from
             // left to right, so of several bad arguments the earliest one is reported. The
             // receivers go through receivers_from and not read, which is what lets tuples and
             // dicts stand for TransferReceiver values.
             return Transfer{read(sender, "sender"), read(source_address, "source_address"),
                             read(words, "words"), receivers_from(receivers.object),
                             read(after, "after")};
           }),
           py::arg("sender"), py::arg("source_address") = 0, py::arg("words"), py::arg("receivers"),
           py::arg("after") = py::tuple())
      .def_readonly("sender", &Transfer::sender)
      .def_readonly("source_address", &Transfer::source_address)
      .def_readonly("words", &Transfer::words)
      .def_property_readonly("receivers",
                             [](const Transfer& t) { return list_of_values(t.receivers); })
      .def_property_readonly("after", [](const Transfer& t) { return list_of(t.after); });
  explain_constructor_arguments(transfer_class);

  auto program_class = value_class<TileProgram>(
      m, "TileProgram", "The finished program of one tile, ending with the return word.",
      &tile_program_repr);
  program_class
      .def(py::init([](Arg<std::uint16_t> physical, Arg<std::optional<std::uint16_t>> logical,
                       Arg<std::vector<Word>> words, Arg<std::string> role,
                       Arg<std::string> description) {
             // All five arguments have defaults, so TileProgram() is valid: physical tile 0, no
             // logical tile, no words and two empty texts. `logical` stays optional because a
             // missing number differs from logical tile 0.
             return TileProgram{read(physical, "physical"), read(logical, "logical"),
                                read(words, "words"), read(role, "role"),
                                read(description, "description")};
           }),
           py::arg("physical") = 0, py::arg("logical") = py::none(), py::arg("words") = py::tuple(),
           py::arg("role") = "", py::arg("description") = "")
      .def_readonly("physical", &TileProgram::physical)
      .def_readonly("logical", &TileProgram::logical)
      .def_readonly("role", &TileProgram::role, "What part the tile plays; may be empty.")
      .def_readonly("description", &TileProgram::description, "The role in words; may be empty.")
      .def_property_readonly("words", [](const TileProgram& p) { return list_of(p.words); });
  view_attribute<TileProgram, &program_words_view>(
      program_class, "words_view", "The program's words as a WordView, without a copy.");
  explain_constructor_arguments(program_class);

  auto stored_class = value_class<StoredWords>(
      m, "StoredWords",
      "Words the caller stores in a tile's memory before the programs run (a host transfer's\n"
      "packet words, an exchange-request packet): what they are, and where they go.",
      &stored_repr);
  stored_class
      .def(py::init([](Arg<std::string> what, Arg<std::uint16_t> physical,
                       Arg<std::uint32_t> address, Arg<std::vector<Word>> words) {
             return StoredWords{read(what, "what"), read(physical, "physical"),
                                read(address, "address"), read(words, "words")};
           }),
           py::arg("what") = "", py::arg("physical") = 0, py::arg("address") = 0,
           py::arg("words") = py::tuple())
      .def_readonly("what", &StoredWords::what)
      .def_readonly("physical", &StoredWords::physical, "The physical tile they go to.")
      .def_readonly("address", &StoredWords::address, "The byte address of the first word.")
      .def_property_readonly("words", [](const StoredWords& s) { return list_of(s.words); });
  view_attribute<StoredWords, &stored_words_view>(stored_class, "words_view",
                                                  "The words as a WordView, without a copy.");
  explain_constructor_arguments(stored_class);

  auto set_class = value_class<ProgramSet>(
      m, "ProgramSet",
      "The programs of every tile in one exchange and their common end cycle. A sequence of\n"
      "its programs: len(), iteration, indexing (a slice gives a list), `in`, index(), count(),\n"
      "and lookup by tile with program_of(). `stored` lists the words to store in tile memory\n"
      "beside the programs.",
      &program_set_repr);
  set_class
      .def(py::init([](Arg<std::optional<std::uint32_t>> horizon,
                       Arg<std::vector<TileProgram>> programs, Arg<std::string> title,
                       Arg<std::vector<StoredWords>> stored) {
             // The programs and stored words are taken as given. Nothing here checks that tile
             // numbers are unique or that the horizon fits the programs, so lookups such as
             // program_of must cope with repeated tiles.
             return ProgramSet{read(horizon, "horizon"), read(programs, "programs"),
                               read(title, "title"), read(stored, "stored")};
           }),
           py::arg("horizon") = py::none(), py::arg("programs") = py::tuple(),
           py::arg("title") = "", py::arg("stored") = py::tuple())
      .def_readonly("horizon", &ProgramSet::horizon)
      .def_readonly("title", &ProgramSet::title, "Heads pictures of the set; may be empty.")
      .def_property_readonly("programs",
                             [](const ProgramSet& set) { return list_of_values(set.programs); })
      .def_property_readonly(
          "stored", [](const ProgramSet& set) { return list_of_values(set.stored); },
          "The words to store in tile memory beside the programs; may be empty.")
      .def("__len__", [](const ProgramSet& set) { return set.programs.size(); })
      .def(
          "__getitem__",
          [](const ProgramSet& set, const py::handle& index) -> py::object {
            // Slices are sorted out first, because program_index accepts integers only and would
            // refuse them.
            if (PySlice_Check(index.ptr())) {
              return programs_in_slice(set, index);
            }
            // Casting an element by reference with the default policy copies it, so the returned
            // program stays valid after the set is gone.
            return py::cast(set.programs[program_index(set, index)]);
          },
          py::arg("index"))
      .def(
          "__iter__",
          [](const ProgramSet& set) {
            // The iterator points into the set's vector. The keep_alive below ties the set's life
            // to the iterator's, so that iterating over a temporary set does not read freed
            // memory.
            return py::make_iterator(set.programs.begin(), set.programs.end());
          },
          py::keep_alive<0, 1>())
      .def(
          "__reversed__",
          [](const ProgramSet& set) {
            // Walks the same vector from its end without building a reversed list, and needs the
            // same keep_alive as __iter__.
            return py::make_iterator(set.programs.rbegin(), set.programs.rend());
          },
          py::keep_alive<0, 1>())
      .def(
          "__contains__",
          [](const ProgramSet& set, const py::handle& program) {
            // A value of another type is simply not in the set. Answering false, not raising,
            // matches `in` on a Python list.
            if (!py::isinstance<TileProgram>(program)) return false;
            const auto& wanted = program.cast<const TileProgram&>();
            // Compares by value, not identity. Indexing hands out copies, so `s[0] in s` is true
            // only because equal programs count as the same.
            return std::find(set.programs.begin(), set.programs.end(), wanted) !=
                   set.programs.end();
          },
          py::arg("program"))
      .def(
          "index",
          [](const ProgramSet& set, const py::handle& program) {
            // A wrong type and an absent program end in the same ValueError below, as with
            // list.index, so the type test wraps the search and does not raise by itself.
            if (py::isinstance<TileProgram>(program)) {
              const auto& wanted = program.cast<const TileProgram&>();
              const auto at = std::find(set.programs.begin(), set.programs.end(), wanted);
              if (at != set.programs.end()) {
                return static_cast<std::size_t>(at - set.programs.begin());
              }
            }
            throw py::value_error(repr_of(program) + " is not in the set");
          },
          py::arg("program"), "The index of the first program equal to `program`.")
      .def(
          "count",
          [](const ProgramSet& set, const py::handle& program) -> std::size_t {
            // Another type counts zero times, in step with __contains__ above.
            if (!py::isinstance<TileProgram>(program)) return 0;
            const auto& wanted = program.cast<const TileProgram&>();
            return static_cast<std::size_t>(
                std::count(set.programs.begin(), set.programs.end(), wanted));
          },
          py::arg("program"), "How many programs equal `program`.")
      .def(
          "program_of",
          [](const ProgramSet& set, const py::handle& logical,
             const py::handle& physical) -> py::object {
            // The two tests are equal when both numbers are given and when neither is, so this one
            // comparison refuses both cases. Testing for None and not for truth keeps tile 0
            // usable.
            if (logical.is_none() == physical.is_none()) {
              throw py::type_error("program_of() takes exactly one of logical and physical");
            }
            const bool by_logical = !logical.is_none();
            // Only the number that was given is converted, under its own name, so an error points
            // at the argument the caller wrote. A value outside 16 bits is an error here and not a
            // lookup that finds nothing.
            const std::uint16_t tile = by_logical
                                           ? integer_from<std::uint16_t>(logical, "logical")
                                           : integer_from<std::uint16_t>(physical, "physical");
            for (const TileProgram& program : set.programs) {
              // A program without a logical tile holds an empty optional, which equals no number,
              // so program_of(logical=0) passes over it. If several programs share a tile, the
              // first in set order is returned.
              if (by_logical ? program.logical == tile : program.physical == tile) {
                return py::cast(program);
              }
            }
            return py::none();
          },
          py::arg("logical") = py::none(), py::arg("physical") = py::none(),
          "The program of the tile with this logical (or physical) number, or None.");
  explain_constructor_arguments(set_class);
}
}  // namespace

// Shows role and description only when they are set, so the usual repr stays short.
// program_set_repr calls it for the programs it lists.
std::string tile_program_repr(const TileProgram& p) {
  std::string out = class_repr(
      "TileProgram", {{"physical", std::to_string(p.physical)},
                      {"logical", p.logical ? std::to_string(*p.logical) : std::string("None")},
                      {"words", short_words_repr(p.words)}});
  // Inserts before the last character, the closing bracket that class_repr left, so the text stays
  // well formed. The description is inserted the same way afterwards and so lands behind the role.
  if (!p.role.empty()) out.insert(out.size() - 1, ", role=" + repr_of(py::str(p.role)));
  if (!p.description.empty()) {
    out.insert(out.size() - 1, ", description=" + repr_of(py::str(p.description)));
  }
  return out;
}

// Lists the programs in full while the set is small and otherwise shows the first one with totals,
// so that printing a large exchange stays readable.
std::string program_set_repr(const ProgramSet& set) {
  const std::string horizon = set.horizon ? std::to_string(*set.horizon) : std::string("None");
  // Counts the words of the programs alone; the stored words are not part of this total or of the
  // limit below.
  std::size_t words = 0;
  for (const TileProgram& program : set.programs) words += program.words.size();
  std::string programs = "[";
  // Both limits must hold: a few long programs or many short ones are enough to switch to the
  // shortened form. An empty set has zero words and zero programs and so comes here, giving "[]".
  if (words <= REPR_WORDS && set.programs.size() <= REPR_SHOWN_PROGRAMS) {
    for (std::size_t i = 0; i < set.programs.size(); ++i) {
      if (i != 0) programs += ", ";
      programs += tile_program_repr(set.programs[i]);
    }
    programs += ']';
  } else {
    // front() needs at least one program, which holds because an empty set took the branch above.
    // With 40 programs of 10 words each and a limit passed, the text ends in ", ... 40 programs,
    // 400 words]".
    programs = "[" + tile_program_repr(set.programs.front()) + ", ... " +
               std::to_string(set.programs.size()) + " programs, " + std::to_string(words) +
               " words]";
  }
  std::string out = class_repr("ProgramSet", {{"horizon", horizon}, {"programs", programs}});
  // The title goes in before the closing bracket and the stored words after it, each only when
  // there is something to show.
  if (!set.title.empty()) out.insert(out.size() - 1, ", title=" + repr_of(py::str(set.title)));
  if (!set.stored.empty()) {
    out.insert(out.size() - 1, ", stored=" + short_values_repr(set.stored, &stored_repr, "stored"));
  }
  return out;
}

// One receiver as Python may give it: a TransferReceiver, a (tile, address) pair or a dict
// with exactly the keys "tile" and "address".
TransferReceiver receiver_from(const py::handle& item, const std::string& what) {
  if (py::isinstance<TransferReceiver>(item)) return item.cast<TransferReceiver>();
  if (PyDict_Check(item.ptr())) {
    const auto dict = py::reinterpret_borrow<py::dict>(item);
    // Size two together with both keys present means there are no others, so a misspelt or extra
    // key is refused and not ignored. The address must be given here, although the
    // TransferReceiver constructor lets it default to 0.
    if (dict.size() != 2 || !dict.contains("tile") || !dict.contains("address")) {
      raise_at(PyExc_ValueError, what, "must have exactly the keys 'tile' and 'address'");
    }
    return TransferReceiver{
        integer_from<std::uint16_t>(dict["tile"], place_key(what, "tile")),
        integer_from<std::uint32_t>(dict["address"], place_key(what, "address"))};
  }
  if (PyTuple_Check(item.ptr())) {
    const auto pair = py::reinterpret_borrow<py::tuple>(item);
    // The length is checked before the elements are read, so (5,) is refused and not taken as tile
    // 5 at address 0. A list is not a tuple and falls through to the type error at the end.
    if (pair.size() != 2) {
      raise_at(PyExc_ValueError, what,
               "must be a (tile, address) pair, not " + std::to_string(pair.size()) + " values");
    }
    // place_key extends the place in `what`, so a bad number is reported at its own field and not
    // just at the receiver.
    return TransferReceiver{integer_from<std::uint16_t>(pair[0], place_key(what, "tile")),
                            integer_from<std::uint32_t>(pair[1], place_key(what, "address"))};
  }
  raise_not_a(item, what, "a TransferReceiver, a (tile, address) tuple or a dict");
}

// An expected layout as Python may give it: LayoutEntry values, dicts with exactly its five keys,
// or five-value tuples in its field order.
std::vector<LayoutEntry> layout_from(const py::handle& layout) {
  // One order serves three uses: the keys looked up in a dict, the positions in a tuple and the
  // names in error messages. It must stay in step with the fields of LayoutEntry, which the final
  // return fills by position.
  static constexpr std::array<const char*, 5> KEYS{"tile", "address", "words", "origin_tile",
                                                   "origin_address"};
  return elements_from<LayoutEntry>(
      layout, "layout", "LayoutEntry values", [](py::handle item, const std::string& what) {
        if (py::isinstance<LayoutEntry>(item)) return item.cast<LayoutEntry>();
        // Dicts and tuples are both brought into this array in KEYS order, so the integer
        // conversions are written once.
        std::array<py::object, 5> values;
        if (PyDict_Check(item.ptr())) {
          const auto dict = py::reinterpret_borrow<py::dict>(item);
          // Five entries and all five keys found means there are no extras. The loop stops at the
          // first missing key, and values filled by then go unused because the error follows.
          bool exact = dict.size() == KEYS.size();
          for (std::size_t k = 0; exact && k < KEYS.size(); ++k) {
            exact = dict.contains(KEYS[k]);
            if (exact) values[k] = dict[KEYS[k]];
          }
          if (!exact) {
            raise_at(PyExc_ValueError, what,
                     "must have exactly the keys 'tile', 'address', 'words', 'origin_tile' and "
                     "'origin_address'");
          }
        } else if (PyTuple_Check(item.ptr())) {
          const auto tuple = py::reinterpret_borrow<py::tuple>(item);
          if (tuple.size() != KEYS.size()) {
            raise_at(PyExc_ValueError, what,
                     "must be a (tile, address, words, origin_tile, origin_address) tuple, not " +
                         std::to_string(tuple.size()) + " values");
          }
          for (std::size_t k = 0; k < KEYS.size(); ++k) values[k] = tuple[k];
        } else {
          raise_not_a(item, what, "a LayoutEntry, a dict or a tuple");
        }
        // Tiles are read as 16-bit and addresses and word counts as 32-bit numbers, so a value too
        // large for its field raises an error and is not cut down.
        return LayoutEntry{integer_from<std::uint16_t>(values[0], place_key(what, KEYS[0])),
                           integer_from<std::uint32_t>(values[1], place_key(what, KEYS[1])),
                           integer_from<std::uint32_t>(values[2], place_key(what, KEYS[2])),
                           integer_from<std::uint16_t>(values[3], place_key(what, KEYS[3])),
                           integer_from<std::uint32_t>(values[4], place_key(what, KEYS[4]))};
      });
}

// Hands the list to elements_from, which calls receiver_from for the elements, so the three
// accepted forms may be mixed in one list.
std::vector<TransferReceiver> receivers_from(const py::handle& receivers) {
  return elements_from<TransferReceiver>(receivers, "receivers", "receivers", receiver_from);
}

// The classes and the enum are registered first, because the calls after it are given only the
// type and no module or class to work on.
void bind_exchange(py::module_& m) {
  define_exchanges(m);
  strict_enum<ProgramRole>();
  pickled_by_fields<TransferReceiver>();
  pickled_by_fields<Transfer>();
  pickled_by_fields<TileProgram>();
  pickled_by_fields<StoredWords>();
  pickled_by_fields<ProgramSet>();
}

}  // namespace loomwire::python
