/*
 * Presents a monitor reading to Python as a class built from one table, kFields, whose rows pair a
 * name with a getter and a doc string. The getters turn the stored C++ values into Python objects,
 * or into None where the result code beside the value is not RESULT_OK. Properties, match names,
 * dict, equality, hash and repr walk the same table, so they agree on names and order. Python sees
 * none of it until BindReading has run on the module.
 */
#include "reading.h"

#include <array>
#include <string>
#include <string_view>

#include "chip/register_map.h"

namespace py = pybind11;

namespace vmx::python {
namespace {

// The condition, its text, the input flags and the ports rest on this one result, so they turn
// None together. The raw status word has a result of its own and may be present when they are not.
bool BitsRead(const Reading& r) {
    return r.reading.bitsResult == RESULT_OK;
}

// The member pointer picks the field, so one body serves all four inputs. Comparing with 0 gives
// Python a bool instead of the stored int16_t.
py::object Flag(const Reading& r, int16_t StatusBits::*bit) {
    if (!BitsRead(r)) return py::none();
    return py::bool_(r.reading.bits.*bit != 0);
}

py::object Condition(const Reading& r) {
    return BitsRead(r) ? py::object(py::int_(r.reading.bits.condition)) : py::none();
}

py::object ConditionText(const Reading& r) {
    if (!BitsRead(r)) return py::none();
    return py::str(std::string(ConditionName(r.reading.bits.condition)));
}

py::object Counter(const Reading& r) {
    return r.reading.counterResult == RESULT_OK ? py::object(py::int_(r.reading.counter))
                                                : py::none();
}

py::object Speed(const Reading& r) {
    return r.reading.speedResult == RESULT_OK ? py::object(py::float_(r.reading.speed))
                                              : py::none();
}

py::object RawStatus(const Reading& r) {
    return r.reading.statusResult == RESULT_OK ? py::object(py::int_(r.reading.status))
                                               : py::none();
}

py::object Ports(const Reading& r) {
    if (!BitsRead(r)) return py::none();
    const StatusBits& b = r.reading.bits;
    return py::make_tuple(b.p0 != 0, b.p1 != 0, b.p2 != 0, b.p3 != 0);
}

// The fields in the order repr and comparison use them.
struct Field {
    const char* name;
    py::object (*get)(const Reading&);
    const char* doc;
};

py::object Mel(const Reading& r) {
    return Flag(r, &StatusBits::mel);
}
py::object Pel(const Reading& r) {
    return Flag(r, &StatusBits::pel);
}
py::object Org(const Reading& r) {
    return Flag(r, &StatusBits::org);
}
py::object Stp(const Reading& r) {
    return Flag(r, &StatusBits::stp);
}

// The order is visible to callers: a pattern such as Reading(0, name) binds by position, so a row
// put in the middle shifts it. The array size must equal the number of rows, as a larger one
// leaves null getters that the loops would call.
constexpr std::array<Field, 10> kFields{{
    {"condition", Condition, "The operating condition, STATUS bits 24..27 (0: Cessation)."},
    {"condition_name", ConditionText, "The condition as the panel's monitor shows it."},
    {"counter", Counter, "The position counter, signed."},
    {"speed_hz", Speed, "The current speed in Hz (RATE_MULT and CURRENT_SPEED)."},
    {"status", RawStatus, "The raw 32-bit STATUS word."},
    {"mel", Mel, "The minus end limit input (STATUS bit 17)."},
    {"pel", Pel, "The plus end limit input (STATUS bit 18)."},
    {"org", Org, "The origin input (STATUS bit 21)."},
    {"stp", Stp, "The stop input (STATUS bit 30)."},
    {"ports", Ports, "The inputs P0 to P3 from PORT_STATUS, as four bools."},
}};

// Equality and hash both go through this tuple, which keeps equal readings at equal hashes.
py::tuple Values(const Reading& r) {
    py::tuple values(kFields.size());
    for (std::size_t i = 0; i < kFields.size(); ++i) values[i] = kFields[i].get(r);
    return values;
}

}  // namespace

void BindReading(py::module_& module) {
    py::class_<Reading> reading(module, "Reading",
                                "One monitor reading: every field the live monitor shows, read "
                                "together. A field whose read\nfailed is None. Immutable.");
    for (const Field& field : kFields) {
        reading.def_property_readonly(field.name, field.get, field.doc);
    }
    py::tuple names(kFields.size());
    for (std::size_t i = 0; i < kFields.size(); ++i) names[i] = py::str(kFields[i].name);
    reading.attr("__match_args__") = names;
    reading.attr("_fields") = names;
    reading
        .def(
            "_asdict",
            [](const Reading& r) {
                py::dict fields;
                for (const Field& field : kFields) fields[field.name] = field.get(r);
                return fields;
            },
            "The fields as a dict, in order.")
        .def("__eq__",
             [](const Reading& a, const py::object& other) -> py::object {
                 // NotImplemented lets Python ask the other operand and then fall back to
                 // identity, so comparing a reading with 5 gives False, not an error.
                 if (!py::isinstance<Reading>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 // None equals None here, so two counters that failed with different result codes
                 // count as equal.
                 return py::bool_(Values(a).equal(Values(other.cast<const Reading&>())));
             })
        .def("__hash__", [](const Reading& r) { return py::hash(Values(r)); })
        .def("__repr__", [](const Reading& r) {
            std::string text = "Reading(";
            for (std::size_t i = 0; i < kFields.size(); ++i) {
                if (i > 0) text += ", ";
                text += kFields[i].name;
                text += '=';
                // Python's own repr quotes text and spells out None: with the bits unread and a
                // counter of -5 the text starts "Reading(condition=None, condition_name=None,
                // counter=-5".
                text += py::repr(kFields[i].get(r)).cast<std::string>();
            }
            return text + ")";
        });
}

}  // namespace vmx::python
