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

void define_plans(py::module_& m) {
  auto plan_class =
      value_class<Plan>(m, "Plan", "The two rows of a point-to-point exchange.",
                        [](const Plan& plan) {
                          return class_repr("Plan", {{"sender", words_repr(plan.sender)},
                                                     {"receiver", words_repr(plan.receiver)}});
                        })
          .def(py::init([](const py::handle& sender, const py::handle& receiver) {
                 return Plan{row_from(sender, "sender"), row_from(receiver, "receiver")};
               }),
               py::arg("sender") = py::make_tuple(0, 0, 0, 0, 0, 0, 0, 0, 0),
               py::arg("receiver") = py::make_tuple(0, 0, 0, 0, 0, 0, 0, 0, 0));
  row_attribute<Plan, &Plan::sender>(plan_class, "sender", "The sender's row.");
  row_attribute<Plan, &Plan::receiver>(plan_class, "receiver",
                                       "The raw receiver row: its patch index at index 0.");

  value_class<MulticastPlan>(
      m, "MulticastPlan", "The rows of a multicast: the sender's and one per receiver.",
      [](const MulticastPlan& plan) {
        std::string receivers = "[";
        for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
          if (i != 0) receivers += ", ";
          receivers += words_repr(plan.receivers[i]);
        }
        receivers += ']';
        return class_repr("MulticastPlan",
                          {{"sender", words_repr(plan.sender)}, {"receivers", receivers}});
      })
      .def(py::init([](const py::handle& sender, const py::handle& receivers) {
             MulticastPlan plan{row_from(sender, "sender"), {}};
             const auto rows = py::reinterpret_steal<py::object>(
                 PySequence_Fast(receivers.ptr(), "receivers must be a sequence of rows"));
             if (!rows) throw py::error_already_set();
             const Py_ssize_t size = PySequence_Fast_GET_SIZE(rows.ptr());
             for (Py_ssize_t i = 0; i < size; ++i) {
               plan.receivers.push_back(row_from(PySequence_Fast_GET_ITEM(rows.ptr(), i),
                                                 "receivers[" + std::to_string(i) + "]"));
             }
             return plan;
           }),
           py::arg("sender") = py::make_tuple(0, 0, 0, 0, 0, 0, 0, 0, 0),
           py::arg("receivers") = py::tuple())
      .def_property_readonly("sender",
                             [](const MulticastPlan& plan) { return list_of(plan.sender); })
      .def_property_readonly(
          "receivers",
          [](const MulticastPlan& plan) {
            py::list out;
            for (const PlanRow& row : plan.receivers) out.append(list_of(row));
            return out;
          },
          "One row per receiver, in argument order.");

  value_class<NormalizedSend>(
      m, "NormalizedSend", "The send word normalize_sender_instruction cleared, and where.",
      [](const NormalizedSend& send) {
        return class_repr("NormalizedSend", {{"position", std::to_string(send.position)},
                                             {"previous", std::to_string(send.previous)}});
      })
      .def(py::init([](std::size_t position, Word previous) {
             return NormalizedSend{position, previous};
           }),
           py::arg("position") = 0, py::arg("previous") = 0)
      .def_readonly("position", &NormalizedSend::position)
      .def_readonly("previous", &NormalizedSend::previous);

  py::class_<PlanProgramBuilder>(m, "PlanProgramBuilder",
                                 "Joins the rows of one tile into one straight-line program.")
      .def(py::init<>())
      .def(
          "append_scheduled_row",
          [](PlanProgramBuilder& builder, const py::handle& row) {
            unwrap(builder.append_scheduled_row(row_from(row, "row")));
          },
          py::arg("row"), "append_scheduled_row_at(row, 0).")
      .def(
          "append_scheduled_row_at",
          [](PlanProgramBuilder& builder, const py::handle& row, std::uint32_t schedule_offset) {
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
                           {"words", words_repr(builder.words())}});
      });
}

}  // namespace

void bind_plans(py::module_& m) {
  define_plans(m);
}

}  // namespace loomwire::python
