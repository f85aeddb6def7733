#pragma once
// vmx7804.Reading: one monitor reading as Python sees it, an immutable object with named
// fields, None for a field whose read failed.

#include <pybind11/pybind11.h>

#include "chip/monitor_reading.h"

namespace vmx::python {

struct Reading {
    MonitorReading reading;
};

void BindReading(pybind11::module_& module);

}  // namespace vmx::python
