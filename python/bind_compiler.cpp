// The exchange compiler: options, placements, figures, compiled exchanges, its error kinds and
// compile_exchange.

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "common.hpp"
#include "exchange_values.hpp"

namespace loomwire::python {
namespace {

// Publishes the exchange compiler to Python: value classes for options, placements, figures and
// compiled exchanges, functions that compile, rebind and key a transfer list, and a cache in front
// of the compiler. Each of these calls first turns the Python transfers into a C++ list, hands it
// to the library, and then either raises through raise_compile_error or moves or copies the result
// out. Classes are registered before the functions and default arguments that use them. The class
// that compile errors are raised as is handed in from Python, once, through
// _set_compile_error_class.
void define_compiler(py::module_& m) {
  // Registered before CompileOptions, whose scheduler default is turned into a Python object at
  // the moment its constructor is defined.
  enum_from_table<Scheduler>(m, "Scheduler", "How the compiler places transfers.");
  // The Python defaults are read from a default-constructed CompileOptions, so a changed C++
  // default reaches the Python signature with no edit here.
  const CompileOptions defaults{};
  auto options_class =
      value_class<CompileOptions>(
          m, "CompileOptions", "How to compile an exchange.",
          [](const CompileOptions& o) {
            // The scheduler is shown by the text of its Python enum member; the two numbers are
            // printed as plain decimals.
            return class_repr("CompileOptions",
                              {{"scheduler", py::str(py::cast(o.scheduler)).cast<std::string>()},
                               {"improvement_budget", std::to_string(o.improvement_budget)},
                               {"max_program_words", std::to_string(o.max_program_words)}});
          },
          [](const CompileOptions& a, const CompileOptions& b) {
            // Compares the three fields Python can set. The `progress` member takes no part: it is
            // filled in only on the private copy that compile_exchange makes.
            return a.scheduler == b.scheduler && a.improvement_budget == b.improvement_budget &&
                   a.max_program_words == b.max_program_words;
          })
          .def(py::init([](Arg<Scheduler> scheduler, Arg<std::uint32_t> improvement_budget,
                           Arg<std::size_t> max_program_words) {
                 // Starts from the defaults and overwrites three fields, so `progress` keeps its
                 // default in options built from Python.
                 CompileOptions options;
                 options.scheduler = read(scheduler, "scheduler");
                 options.improvement_budget = read(improvement_budget, "improvement_budget");
                 options.max_program_words = read(max_program_words, "max_program_words");
                 return options;
               }),
               py::arg("scheduler") = defaults.scheduler,
               py::arg("improvement_budget") = defaults.improvement_budget,
               py::arg("max_program_words") = defaults.max_program_words)
          .def_readonly("scheduler", &CompileOptions::scheduler)
          .def_readonly("improvement_budget", &CompileOptions::improvement_budget)
          .def_readonly("max_program_words", &CompileOptions::max_program_words,
                        "The most words one tile's program may have; 0: no limit.");

  explain_constructor_arguments(options_class);

  auto placement_class =
      value_class<TransferPlacement>(
          m, "TransferPlacement", "Where the compiler placed one transfer, in cycles.",
          [](const TransferPlacement& p) {
            return class_repr("TransferPlacement",
                              {{"offset", std::to_string(p.offset)},
                               {"send_start", std::to_string(p.send_start)},
                               {"send_end", std::to_string(p.send_end)},
                               {"receiver_ends", short_words_repr(p.receiver_ends)}});
          })
          .def(py::init([](Arg<std::uint32_t> offset, Arg<std::uint32_t> send_start,
                           Arg<std::uint32_t> send_end,
                           Arg<std::vector<std::uint32_t>> receiver_ends) {
                 // The values are matched to members by position, so this order must follow the
                 // order of declaration in TransferPlacement. Three of them have the same type,
                 // and a swap would compile without complaint.
                 return TransferPlacement{read(offset, "offset"), read(send_start, "send_start"),
                                          read(send_end, "send_end"),
                                          read(receiver_ends, "receiver_ends")};
               }),
               py::arg("offset") = 0, py::arg("send_start") = 0, py::arg("send_end") = 0,
               py::arg("receiver_ends") = py::tuple())
          .def_readonly("offset", &TransferPlacement::offset, "The cycle of the plan's cycle 0.")
          .def_readonly("send_start", &TransferPlacement::send_start)
          .def_readonly("send_end", &TransferPlacement::send_end)
          .def_property_readonly(
              "receiver_ends", [](const TransferPlacement& p) { return list_of(p.receiver_ends); },
              "Each receiver row's end, in the transfer's order.");

  explain_constructor_arguments(placement_class);

  auto figures_class =
      value_class<ExchangeFigures>(
          m, "ExchangeFigures", "How good a compiled exchange is.",
          [](const ExchangeFigures& f) {
            // The two fractions go through Python's own float repr, because std::to_string stops
            // at six decimals: 1.23456789 would show as 1.234568 and no longer read back as the
            // same value.
            return class_repr("ExchangeFigures",
                              {{"lower_bound", std::to_string(f.lower_bound)},
                               {"ratio", repr_of(py::float_(f.ratio))},
                               {"total_words", std::to_string(f.total_words)},
                               {"largest_program_words", std::to_string(f.largest_program_words)},
                               {"optimal", f.optimal ? "True" : "False"},
                               {"bottleneck_tile", std::to_string(f.bottleneck_tile)},
                               {"bottleneck_busy", repr_of(py::float_(f.bottleneck_busy))},
                               {"binding_chain", short_words_repr(f.binding_chain)},
                               {"largest_program_tile", std::to_string(f.largest_program_tile)}});
          })
          .def(py::init([](Arg<std::uint32_t> lower_bound, Arg<double> ratio,
                           Arg<std::size_t> total_words, Arg<std::size_t> largest_program_words,
                           Arg<bool> optimal, Arg<std::uint16_t> bottleneck_tile,
                           Arg<double> bottleneck_busy,
                           Arg<std::vector<std::uint32_t>> binding_chain,
                           Arg<std::uint16_t> largest_program_tile) {
                 // The first four members are filled by position and must keep the order of
                 // declaration; the other five are assigned by name, so their order here is free.
                 ExchangeFigures figures{read(lower_bound, "lower_bound"), read(ratio, "ratio"),
                                         read(total_words, "total_words"),
                                         read(largest_program_words, "largest_program_words")};
                 figures.optimal = read(optimal, "optimal");
                 figures.bottleneck_tile = read(bottleneck_tile, "bottleneck_tile");
                 figures.bottleneck_busy = read(bottleneck_busy, "bottleneck_busy");
                 figures.binding_chain = read(binding_chain, "binding_chain");
                 figures.largest_program_tile = read(largest_program_tile, "largest_program_tile");
                 return figures;
               }),
               py::arg("lower_bound") = 0, py::arg("ratio") = 0.0, py::arg("total_words") = 0,
               py::arg("largest_program_words") = 0, py::arg("optimal") = false,
               py::arg("bottleneck_tile") = 0, py::arg("bottleneck_busy") = 0.0,
               py::arg("binding_chain") = py::tuple(), py::arg("largest_program_tile") = 0)
          .def_readonly("optimal", &ExchangeFigures::optimal,
                        "The horizon meets the lower bound: no schedule is shorter.")
          .def_readonly("bottleneck_tile", &ExchangeFigures::bottleneck_tile,
                        "The logical tile whose rows force the largest one-tile bound.")
          .def_readonly("bottleneck_busy", &ExchangeFigures::bottleneck_busy,
                        "The fraction of the horizon the bottleneck tile is busy.")
          .def_property_readonly(
              "binding_chain", [](const ExchangeFigures& f) { return list_of(f.binding_chain); },
              "The `after` chain (transfer indices) that alone reaches the bound, if any.")
          .def_readonly("largest_program_tile", &ExchangeFigures::largest_program_tile)
          .def_readonly("lower_bound", &ExchangeFigures::lower_bound)
          .def_readonly("ratio", &ExchangeFigures::ratio, "horizon / lower_bound")
          .def_readonly("total_words", &ExchangeFigures::total_words)
          .def_readonly("largest_program_words", &ExchangeFigures::largest_program_words);

  explain_constructor_arguments(figures_class);

  // Defined after the placement and figures classes because a default argument becomes a Python
  // object while the constructor is being defined. ExchangeFigures{} needs the class registered
  // just above, and ProgramSet{} needs its own class registered before define_compiler runs.
  auto compiled_class =
      value_class<CompiledExchange>(
          m, "CompiledExchange", "The programs of a compiled exchange, its placements and figures.",
          [](const CompiledExchange& c) {
            // Up to REPR_SHOWN_WORDS placements are written out in full. A longer list shows its
            // first placement and the count, as in "[TransferPlacement(...), ... 5000
            // placements]". front() needs a non-empty list, which holds there because the size has
            // just been found to exceed the limit.
            const std::string placements =
                c.placements.size() <= REPR_SHOWN_WORDS
                    ? values_repr(c.placements)
                    : "[" + repr_of(py::cast(c.placements.front())) + ", ... " +
                          std::to_string(c.placements.size()) + " placements]";
            return class_repr("CompiledExchange", {{"programs", program_set_repr(c.programs)},
                                                   {"placements", placements},
                                                   {"figures", repr_of(py::cast(c.figures))}});
          })
          .def(py::init([](Arg<ProgramSet> programs, Arg<std::vector<TransferPlacement>> placements,
                           Arg<ExchangeFigures> figures) {
                 // The constructor takes the three visible fields and no relocation table. The
                 // table reaches Python code only inside a compiled exchange, and survives
                 // pickling through the extra state items in bind_compiler.
                 return CompiledExchange{read(programs, "programs"), read(placements, "placements"),
                                         read(figures, "figures")};
               }),
               py::arg("programs") = ProgramSet{}, py::arg("placements") = py::tuple(),
               py::arg("figures") = ExchangeFigures{})
          .def_readonly("programs", &CompiledExchange::programs,
                        "One program per tile, in logical order; the horizon set.")
          .def_property_readonly(
              "placements", [](const CompiledExchange& c) { return list_of_values(c.placements); },
              "In transfer order.")
          .def_readonly("figures", &CompiledExchange::figures);
  explain_constructor_arguments(compiled_class);

  enum_from_table<CompileErrorKind>(m, "CompileErrorKind", "The kind of a CompileError.");
  m.attr("DEFAULT_IMPROVEMENT_BUDGET") = DEFAULT_IMPROVEMENT_BUDGET;

  m.def(
      "_compile_error_forms",
      [](std::size_t transfer, CompileErrorKind kind, ErrorKind error_kind, std::uint32_t value,
         std::uint32_t maximum, const std::string& message, std::uint32_t after) {
        // Builds the error from its parts alone, with no topology or transfer list, and returns
        // both of the library's texts for it, so that Python need not repeat the wording.
        const CompileError error{transfer, kind, error_from(error_kind, value, maximum, message),
                                 after};
        return py::make_tuple(to_string(error), describe(error));
      },
      py::arg("transfer"), py::arg("kind"), py::arg("error_kind"), py::arg("value"),
      py::arg("maximum"), py::arg("message"), py::arg("after"));
  // load() takes a snapshot, so the number may be out of date by the time Python looks at it. It
  // suits polling until the count falls to 0.
  m.def(
      "_workers_running", [] { return workers_running.load(); },
      "Long calls whose worker thread is still running (0 whenever no call is under way).");
  m.def(
      "_set_compile_error_class",
      [](const py::object& cls) {
        // The class can be set once per process. A second call raises RuntimeError and leaves the
        // first class in place, so handlers written against that class keep matching.
        if (compile_error_class != nullptr) {
          throw std::runtime_error("the compile error class is already set");
        }
        // The raw pointer owns the reference taken here, and nothing in this function's reach
        // gives it back, so the class stays alive even if Python drops its own name for it.
        compile_error_class = cls.inc_ref().ptr();
      },
      py::arg("cls"));
  m.def(
      "compile_exchange",
      [](const Topology& topology, const py::handle& transfers, const CompileOptions& options,
         const py::object& progress) {
        // The transfers are converted while the interpreter lock is still held, since reading
        // Python objects needs it. From here on the compile works on this C++ list alone.
        const std::vector<Transfer> list =
            values_from<Transfer>(transfers, "transfers", "Transfer");
        // The lambda captures by reference, so it relies on `topology`, `options` and `list`
        // outliving the compile. It runs without the interpreter lock and therefore must not touch
        // a Python object; `progress` is passed to without_the_lock separately instead of being
        // captured.
        auto compiled = without_the_lock(
            [&topology, &options, &list](const Progress& watch) {
              // The watch is attached to a copy because `options` is the caller's own object,
              // which other Python threads can use during the compile and which must not be left
              // holding a watch that belongs to this call.
              CompileOptions watched = options;
              watched.progress = watch;
              return compile_exchange(topology, list, watched);
            },
            progress);
        // raise_compile_error has to throw: the next line reads the value, which exists only on
        // success. The topology and the list go along so that the error can be told in terms of
        // the transfers passed in.
        if (!compiled) raise_compile_error(compiled.error(), topology, list);
        // Dereferencing the moved result hands over its contents, so the programs and placements
        // are moved into the Python object and not copied.
        return *std::move(compiled);
      },
      py::arg("topology"), py::arg("transfers"), py::arg("options") = CompileOptions{},
      py::arg("progress") = py::none(),
      "The programs that carry out every transfer, each tile's rows placed so that no two\n"
      "overlap and every `after` is honoured. Raises CompileError naming the transfer at fault.\n"
      "Other Python threads run while it compiles. Ctrl-C stops the compile itself (within\n"
      "100 ms) and raises KeyboardInterrupt. `progress(stage, done)`, when given, is called on\n"
      "this thread about every 20 ms with the stage under way and its share done (0 to 1);\n"
      "whatever it raises stops the compile and propagates.");
  m.def(
      "rebind",
      [](const Topology& topology, const CompiledExchange& compiled, const py::handle& transfers) {
        std::vector<Transfer> list = values_from<Transfer>(transfers, "transfers", "Transfer");
        // Called directly and not through without_the_lock, so it takes no progress callback, and
        // other Python threads wait until it returns.
        auto rebound = rebind(topology, compiled, list);
        if (!rebound) {
          // Two kinds of failure leave by different exceptions. A Compile kind carries a full
          // compile error inside it and is raised as CompileError, exactly as compile_exchange
          // would; every other kind becomes a ValueError with the library's description.
          if (rebound.error().kind == RebindErrorKind::Compile) {
            raise_compile_error(rebound.error().compile, topology, list);
          }
          throw py::value_error(describe(rebound.error()));
        }
        return *std::move(rebound);
      },
      py::arg("topology"), py::arg("compiled"), py::arg("transfers"),
      "The programs of `compiled` with the addresses of `transfers` (the compiled list's shape,\n"
      "listed in any order): what compile_exchange gives for `transfers`, without scheduling\n"
      "again. Raises CompileError for an address the compiler refuses, ValueError for another\n"
      "shape or addresses that make the exchange unsound.");
  m.def(
      "structure_key",
      [](const Topology& topology, const py::handle& transfers, const CompileOptions& options) {
        std::vector<Transfer> list = values_from<Transfer>(transfers, "transfers", "Transfer");
        auto key = structure_key(topology, list, options);
        // A list for which no key can be made raises the same CompileError as a failed compile, so
        // callers need one handler for both.
        if (!key) raise_compile_error(key.error(), topology, list);
        return *key;
      },
      py::arg("topology"), py::arg("transfers"), py::arg("options") = CompileOptions{},
      "A 64-bit key of what the schedule depends on (tiles, words, `after`, options, version),\n"
      "not the addresses.");
  py::class_<ExchangeCache>(m, "ExchangeCache",
                            "Compiled exchanges kept by structure key; a hit costs a rebind.")
      .def(py::init<std::size_t>(), py::arg("capacity") = ExchangeCache::DEFAULT_CAPACITY)
      .def(
          "compile",
          [](ExchangeCache& cache, const Topology& topology, const py::handle& transfers,
             const CompileOptions& options) {
            std::vector<Transfer> list = values_from<Transfer>(transfers, "transfers", "Transfer");
            // The interpreter lock stays held for the whole call, on a hit and on a miss alike.
            // Python threads that share a cache therefore take turns, and a miss keeps them
            // waiting for a full compile, unlike compile_exchange.
            auto compiled = cache.compile(topology, list, options);
            if (!compiled) raise_compile_error(compiled.error(), topology, list);
            return *std::move(compiled);
          },
          py::arg("topology"), py::arg("transfers"), py::arg("options") = CompileOptions{},
          "What compile_exchange gives: a rebind of a kept exchange (a hit) or a compile.")
      .def_property_readonly("hits", &ExchangeCache::hits)
      .def_property_readonly("misses", &ExchangeCache::misses)
      .def_property_readonly("capacity", &ExchangeCache::capacity)
      .def("__len__", &ExchangeCache::size)
      .def("clear", &ExchangeCache::clear);
}

}  // namespace

void bind_compiler(py::module_& m) {
  // Has to come first: the lookup of CompiledExchange further down throws if the class has not
  // been registered yet.
  define_compiler(m);
  strict_enum<Scheduler>();
  strict_enum<CompileErrorKind>();
  pickled_by_fields<CompileOptions>();
  pickled_by_fields<TransferPlacement>();
  pickled_by_fields<ExchangeFigures>();
  // A compiled exchange pickles its fields and, after them, the relocation table that rebinding
  // reads (which is no field of its own in Python).
  auto compiled_class =
      py::reinterpret_borrow<py::class_<CompiledExchange>>(py::type::of<CompiledExchange>());
  // The two functions agree by position only: 0 to 2 are the Python fields, 3 the scheduler, 4
  // order, 5 words, 6 first_site, 7 the flattened sites, 8 tiles, 9 first_after and 10 after. A
  // new item must be added to both, and to the count that the second one checks.
  compiled_class.def(py::pickle(
      [](const CompiledExchange& c) {
        const Relocations& r = c.relocations;
        // Each site is flattened into two neighbouring numbers, program then word, so the state
        // holds plain integers: sites (3, 7) and (3, 9) become [3, 7, 3, 9]. Hence the reserve of
        // twice the number of sites.
        std::vector<std::uint32_t> sites;
        sites.reserve(2 * r.sites.size());
        for (const AddressSite& site : r.sites) {
          sites.push_back(site.program);
          sites.push_back(site.word);
        }
        // The scheduler is stored as a plain integer, not as a Python enum member; the restoring
        // side checks its range before turning it back.
        return py::make_tuple(c.programs, c.placements, c.figures, static_cast<int>(r.scheduler),
                              r.order, r.words, r.first_site, sites, r.tiles, r.first_after,
                              r.after);
      },
      [](const py::tuple& state) {
        // Checked before any item is read, so a state of another length gives a clear ValueError
        // that states the length found.
        if (state.size() != 11) {
          raise_at(PyExc_ValueError, "CompiledExchange state",
                   "must hold 11 items, not " + std::to_string(state.size()));
        }
        CompiledExchange c;
        // Each cast throws when an item does not have the expected type, so no partly restored
        // exchange is returned.
        c.programs = state[0].cast<ProgramSet>();
        c.placements = state[1].cast<std::vector<TransferPlacement>>();
        c.figures = state[2].cast<ExchangeFigures>();
        Relocations& r = c.relocations;
        const auto scheduler = integer_from<std::uint8_t>(state[3], "CompiledExchange state[3]");
        // The cast to Scheduler below accepts any number, so the value must first be below the
        // count of scheduler names. With two names, 0 and 1 would pass and 2 would raise.
        if (scheduler >= enum_names(Scheduler{}).size()) {
          raise_at(PyExc_ValueError, "CompiledExchange state[3]", std::to_string(scheduler),
                   "not a Scheduler");
        }
        r.scheduler = static_cast<Scheduler>(scheduler);
        r.order = state[4].cast<std::vector<std::uint32_t>>();
        r.words = state[5].cast<std::vector<std::uint32_t>>();
        r.first_site = state[6].cast<std::vector<std::uint32_t>>();
        const auto sites = state[7].cast<std::vector<std::uint32_t>>();
        // Undoes the flattening two numbers at a time: [3, 7, 3, 9] gives (3, 7) and (3, 9). The
        // test is written `i + 1 < size` because `size - 1` would wrap to a huge number for an
        // empty list.
        for (std::size_t i = 0; i + 1 < sites.size(); i += 2) {
          r.sites.push_back(AddressSite{.program = sites[i], .word = sites[i + 1]});
        }
        r.tiles = state[8].cast<std::vector<std::uint16_t>>();
        r.first_after = state[9].cast<std::vector<std::uint32_t>>();
        r.after = state[10].cast<std::vector<std::uint32_t>>();
        return c;
      }));
}

}  // namespace loomwire::python
