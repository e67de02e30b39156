// The module's classes: each is created once, on first use, and lives for
// the process. The getters return a borrowed reference or nullptr with an
// error set.
#pragma once

#include <Python.h>

#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "pipeline/stats.hpp"

namespace cloudcull_py {

PyObject* extraction_stats_type();
PyObject* bounding_box_type();
PyObject* cylinder_type();
PyObject* frustum_type();

// A new ExtractionStats object from the core record.
PyObject* make_extraction_stats(const cloudcull_core::ExtractionStats& stats);

// The core value inside a geometry object; nullptr when `obj` is of another class.
const cloudcull_core::BoundingBox* bounding_box_value(PyObject* obj);
const cloudcull_core::VerticalCylinder* cylinder_value(PyObject* obj);
const cloudcull_core::Frustum* frustum_value(PyObject* obj);

// The extract function's definition.
extern PyMethodDef extract_def;

}  // namespace cloudcull_py
