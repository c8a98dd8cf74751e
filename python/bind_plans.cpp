// Point-to-point and multicast plans, the normalised send word, and the program builder.

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "common.hpp"

namespace loomwire::python {
namespace {

// Gives Python the point-to-point plan, the multicast plan and the builder that joins rows into
// one program. A plan's rows can be read as values or through views that point into the plan's own
// memory, and the functions here supply the pointer and shape of those views. The builder has an
// order of use: rows are appended one after another, then finish closes a copy, which leaves the
// builder open for more rows. Its failures come back as results, which unwrap turns into Python
// exceptions.
WordView sender_view(const Plan& plan) { return words_view(plan.sender); }
WordView receiver_view(const Plan& plan) { return words_view(plan.receiver); }
WordView multicast_sender_view(const MulticastPlan& plan) { return words_view(plan.sender); }
// Shows all receiver rows as one table that starts at the first word of the first row; three
// receivers make a view of 3 x 9, or 27 words. Anything that makes the vector reallocate would
// leave such a view pointing at freed memory.
WordView multicast_receivers_view(const MulticastPlan& plan) {
  // A vector lays its elements end to end, but a flat view also needs rows without padding. With
  // padding, the word after the last one of row 0 would not be the first word of row 1.
  static_assert(sizeof(PlanRow) == PLAN_ROW_WORDS * sizeof(Word), "rows lie one after another");
  // Calling front() on an empty vector is undefined, so a plan without receivers gets a null
  // pointer and 0 rows. The row length stays the same, which keeps the view two-dimensional.
  return WordView{plan.receivers.empty() ? nullptr : plan.receivers.front().data(),
                  plan.receivers.size(), PLAN_ROW_WORDS};
}

void define_plans(py::module_& m) {
  auto plan_class =
      value_class<Plan>(m, "Plan", "The two rows of a point-to-point exchange.",
                        [](const Plan& plan) {
                          return class_repr("Plan", {{"sender", words_repr(plan.sender)},
                                                     {"receiver", words_repr(plan.receiver)}});
                        })
          .def(py::init([](Arg<PlanRow> sender, Arg<PlanRow> receiver) {
                 // sender is read first, so its error is the one raised when both rows are bad.
                 // The defaults spell out nine zeros because a row has a fixed length, and an
                 // empty tuple would not fill it.
                 return Plan{read(sender, "sender"), read(receiver, "receiver")};
               }),
               py::arg("sender") = py::make_tuple(0, 0, 0, 0, 0, 0, 0, 0, 0),
               py::arg("receiver") = py::make_tuple(0, 0, 0, 0, 0, 0, 0, 0, 0));
  row_attribute<Plan, &Plan::sender>(plan_class, "sender", "The sender's row.");
  row_attribute<Plan, &Plan::receiver>(plan_class, "receiver",
                                       "The raw receiver row: its patch index at index 0.");
  view_attribute<Plan, &sender_view>(plan_class, "sender_view",
                                     "The sender's row as a WordView, without a copy.");
  view_attribute<Plan, &receiver_view>(plan_class, "receiver_view",
                                       "The raw receiver row as a WordView, without a copy.");
  explain_constructor_arguments(plan_class);

  auto multicast_class = value_class<MulticastPlan>(
      m, "MulticastPlan", "The rows of a multicast: the sender's and one per receiver.",
      [](const MulticastPlan& plan) {
        return class_repr("MulticastPlan", {{"sender", words_repr(plan.sender)},
                                            {"receivers", rows_repr(plan.receivers)}});
      });
  multicast_class
      .def(py::init([](Arg<PlanRow> sender, Arg<std::vector<PlanRow>> receivers) {
             // The receivers default, unlike the sender's, can be empty, since the number of rows
             // is free and only the length of each row is fixed.
             return MulticastPlan{read(sender, "sender"), read(receivers, "receivers")};
           }),
           py::arg("sender") = py::make_tuple(0, 0, 0, 0, 0, 0, 0, 0, 0),
           py::arg("receivers") = py::tuple())
      .def_property_readonly("sender",
                             [](const MulticastPlan& plan) { return list_of(plan.sender); })
      .def_property_readonly(
          "receivers",
          [](const MulticastPlan& plan) {
            // A new list is made on each access, so appending to it from Python does not add a
            // receiver to the plan.
            py::list out;
            for (const PlanRow& row : plan.receivers) out.append(list_of(row));
            return out;
          },
          "One row per receiver, in argument order.");
  view_attribute<MulticastPlan, &multicast_sender_view>(
      multicast_class, "sender_view", "The sender's row as a WordView, without a copy.");
  view_attribute<MulticastPlan, &multicast_receivers_view>(
      multicast_class, "receivers_view",
      "Every receiver row as one two-dimensional WordView (receivers x 9), without a copy.");
  explain_constructor_arguments(multicast_class);

  described_value_class<NormalizedSend>(
      m, "The send word normalize_sender_instruction cleared, and where.");

  // The builder changes as rows are appended, and its equality compares the current state of two
  // builders. pybind11 sets __hash__ to None on a class that defines __eq__ without it, so
  // builders cannot serve as dictionary keys.
  py::class_<PlanProgramBuilder>(m, "PlanProgramBuilder",
                                 "Joins the rows of one tile into one straight-line program.")
      .def(py::init<>())
      .def(
          "append_scheduled_row",
          [](PlanProgramBuilder& builder, const py::handle& row) {
            // row_from finishes before the append is called, so an object that is no row raises
            // while the builder is still untouched.
            unwrap(builder.append_scheduled_row(row_from(row, "row")));
          },
          py::arg("row"), "append_scheduled_row_at(row, 0).")
      .def(
          "append_scheduled_row_at",
          [](PlanProgramBuilder& builder, const py::handle& row, std::uint32_t schedule_offset) {
            // An event at cycle 5 of the row lands at absolute cycle 105 when schedule_offset is
            // 100. A negative offset, or one beyond 32 bits, does not convert to the parameter's
            // type, and pybind11 raises a TypeError before this body runs.
            unwrap(builder.append_scheduled_row_at(row_from(row, "row"), schedule_offset));
          },
          py::arg("row"), py::arg("schedule_offset"),
          "Places the row's cycle 0 at absolute cycle `schedule_offset`; on error the builder\n"
          "is unchanged. Raises Schedule('exchange row entry'), ('exchange row return'),\n"
          "('exchange row offset overflow'), ('overlapping tile exchange roles') or ('first\n"
          "scheduled event is not a delay').")
      .def(
          "finish",
          [](const PlanProgramBuilder& builder, std::uint32_t horizon) {
            // finish runs on a temporary copy, so the padding and return word do not end up in the
            // caller's builder. Python code can finish at horizon 100, append another row and
            // finish again at 200; each call pays for copying the program so far.
            return list_of(unwrap(PlanProgramBuilder(builder).finish(horizon)));
          },
          py::arg("horizon"),
          "The program padded to `horizon` and closed with the return word; the builder is left\n"
          "as it was. Raises Schedule('plan horizon precedes tile events').")
      .def_property_readonly(
          "words", [](const PlanProgramBuilder& builder) { return list_of(builder.words()); },
          "The program so far (no entry sync words, no closing return).")
      .def_property_readonly("event_cycles", &PlanProgramBuilder::event_cycles,
                             "The absolute cycle up to which the program is scheduled.")
      .def(
          "__eq__", [](const PlanProgramBuilder& a, const PlanProgramBuilder& b) { return a == b; },
          py::is_operator())
      .def("__repr__", [](const PlanProgramBuilder& builder) {
        return class_repr("PlanProgramBuilder",
                          {{"event_cycles", std::to_string(builder.event_cycles())},
                           {"words", short_words_repr(builder.words())}});
      });
}

}  // namespace

void bind_plans(py::module_& m) { define_plans(m); }

}  // namespace loomwire::python
