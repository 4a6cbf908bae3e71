// The Python module "vell": the engine's streams, and the controls by which
// tools and tests drive and observe the engine core (frames, clock, memory,
// statistics, log, instances, traces, failure switches).
#include <string>
#include <vector>

#include "stream_types.h"
#include "streams.h"
#include "vell/binding.h"
#include "vell/clock.h"
#include "vell/events.h"
#include "vell/log.h"
#include "vell/memory.h"
#include "vell/profiler.h"
#include "vell/statistics.h"

namespace {

// Built on first use and never deleted, so no destructor runs at process exit while something
// might still use the list. It keeps the lines already handed to script: LogLines appends to it
// and ClearLogLines empties it.
std::vector<vell::LogLine>& CapturedLines() {
  static auto* lines = new std::vector<vell::LogLine>;
  return *lines;
}

// A frame asked for inside a frame (from a callback the frame makes) is a
// script error, not a frame: it would re-enter the callers' per-frame work.
PyObject* Tick(PyObject*, PyObject*) {
  // A false return means that a frame is already running; it becomes a Python exception here,
  // raised into the callback that asked for the nested frame.
  if (!vell::Tick()) {
    PyErr_SetString(PyExc_RuntimeError, "vell.tick() called during a tick (frames do not nest)");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Builds a new dict on each call, so script holds a snapshot that later frames do not change.
PyObject* Statistics(PyObject*, PyObject*) {
  PyObject* result = PyDict_New();
  for (const std::string& name : vell::StatisticNames()) {
    // A failed PyDict_New is caught here too: a null result makes total null, and the error path
    // below returns with the exception that is already set. With no names the loop is skipped and
    // the null is returned directly.
    PyObject* total = result ? PyLong_FromLongLong(vell::GetStatistic(name.c_str()).total) : nullptr;
    if (!total || PyDict_SetItemString(result, name.c_str(), total) < 0) {
      Py_XDECREF(total);
      Py_XDECREF(result);
      return nullptr;
    }
    // PyDict_SetItemString takes its own reference instead of stealing ours, so ours is dropped on
    // success as well as on failure.
    Py_DECREF(total);
  }
  return result;
}

PyObject* Memory(PyObject*, PyObject*) {
  PyObject* result = PyDict_New();
  for (const auto& [tag, usage] : vell::AllTagUsage()) {
    // Each K reads an unsigned long long from a variadic call, where nothing converts the
    // arguments, so the casts must stay whatever type the usage fields have. The order of the
    // three values is the tuple order that script sees.
    PyObject* entry = result ? Py_BuildValue("(KKK)", (unsigned long long)usage.liveBlocks,
                                             (unsigned long long)usage.liveBytes,
                                             (unsigned long long)usage.peakBytes)
                             : nullptr;
    if (!entry || PyDict_SetItemString(result, tag.c_str(), entry) < 0) {
      Py_XDECREF(entry);
      Py_XDECREF(result);
      return nullptr;
    }
    Py_DECREF(entry);
  }
  return result;
}

PyObject* Instances(PyObject*, PyObject*) {
  PyObject* result = PyDict_New();
  for (const auto& [name, count] : vell::InstanceCounts()) {
    // As in Statistics, a null result falls through to the error path, where Py_XDECREF accepts
    // whichever of the two objects is missing.
    PyObject* value = result ? PyLong_FromLongLong(count) : nullptr;
    if (!value || PyDict_SetItemString(result, name.c_str(), value) < 0) {
      Py_XDECREF(value);
      Py_XDECREF(result);
      return nullptr;
    }
    Py_DECREF(value);
  }
  return result;
}

PyObject* LogLines(PyObject*, PyObject*) {
  std::vector<vell::LogLine>& lines = CapturedLines();
  // New lines join those kept from earlier calls, so the result is cumulative: three lines at the
  // first call and two more before the second make the second return five.
  for (vell::LogLine& line : vell::TakeLogLines()) lines.push_back(std::move(line));
  PyObject* result = PyList_New(Py_ssize_t(lines.size()));
  if (!result) return nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const vell::LogLine& line = lines[i];
    PyObject* item = Py_BuildValue("(ssis)", line.module.c_str(), line.channel.c_str(), line.type,
                                   line.text.c_str());
    if (!item) {
      // The slots not yet filled are null, which a list's deallocation accepts, so a partly built
      // list can be released here.
      Py_DECREF(result);
      return nullptr;
    }
    // Steals the reference to item, so there is no Py_DECREF as in the dict builders above.
    PyList_SET_ITEM(result, Py_ssize_t(i), item);
  }
  return result;
}

PyObject* ClearLogLines(PyObject*, PyObject*) {
  // Both places must be emptied: lines still pending in the engine would otherwise turn up in the
  // next LogLines call.
  vell::TakeLogLines();
  CapturedLines().clear();
  Py_RETURN_NONE;
}

PyObject* Log(PyObject*, PyObject* args) {
  const char* module = nullptr;
  const char* channel = nullptr;
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "sss:log", &module, &channel, &text)) return nullptr;
  KivLogChannel_t logChannel{0, module, channel, 0, 0};
  // The script's text goes in as an argument, not as the format, so a percent sign in it is
  // printed as it stands.
  KIV::LogFuncChannel(logChannel, 0, 0, "%s", text);
  Py_RETURN_NONE;
}

PyObject* SetLogEcho(PyObject*, PyObject* args) {
  int echo = 1;
  if (!PyArg_ParseTuple(args, "p:set_log_echo", &echo)) return nullptr;
  vell::SetLogEcho(echo != 0);
  Py_RETURN_NONE;
}

PyObject* SetManualClock(PyObject*, PyObject* args) {
  // The argument is optional, and PyArg_ParseTuple leaves this value alone when it is absent: a
  // bare call selects the manual clock.
  int manual = 1;
  if (!PyArg_ParseTuple(args, "|p:set_manual_clock", &manual)) return nullptr;
  if (manual) {
    vell::UseManualClock();
  } else {
    vell::UseRealClock();
  }
  Py_RETURN_NONE;
}

PyObject* AdvanceClock(PyObject*, PyObject* args) {
  uint64_t ns = 0;
  // The count is checked first because PyTuple_GET_ITEM does no bounds check of its own.
  if (!VellCheckArgumentCount(args, 1, 0) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), &ns, 0, std::false_type())) {
    return nullptr;
  }
  if (!vell::IsManualClock()) {
    // PyErr_Format always returns null, so its result can be returned directly as the error.
    return PyErr_Format(PyExc_RuntimeError, "advance_clock needs the manual clock (set_manual_clock())");
  }
  vell::AdvanceManualClockNs(ns);
  Py_RETURN_NONE;
}

PyObject* ClockNs(PyObject*, PyObject*) {
  // Widened to 128 bits because the multiplication comes before the division, to keep fractions of
  // a second. For example, 3,000,000 ticks at 24,000,000 per second give 125,000,000 ns. In 64
  // bits the product would overflow above about 18.4 billion ticks.
  unsigned __int128 ticks = KivGetTimestamp();
  return PyLong_FromUnsignedLongLong((unsigned long long)(ticks * 1000000000ull / KivGetTimestampFrequency()));
}

PyObject* FailNthAllocation(PyObject*, PyObject* args) {
  uint64_t n = 0;
  if (!VellCheckArgumentCount(args, 1, 0) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), &n, 0, std::false_type())) {
    return nullptr;
  }
  if (n == 0) return PyErr_Format(PyExc_ValueError, "n counts from 1 (the next allocation)");
  vell::FailNthAllocation(n);
  Py_RETURN_NONE;
}

PyObject* FailAllocationsWithTag(PyObject*, PyObject* args) {
  const char* tag = nullptr;
  if (!PyArg_ParseTuple(args, "s:fail_allocations_with_tag", &tag)) return nullptr;
  vell::FailAllocationsWithTag(tag);
  Py_RETURN_NONE;
}

PyObject* ClearAllocationFailures(PyObject*, PyObject*) {
  vell::ClearAllocationFailures();
  Py_RETURN_NONE;
}

PyObject* SetStreamFailure(PyObject*, PyObject* args) {
  int failing = 1;
  if (!PyArg_ParseTuple(args, "p:set_stream_failure", &failing)) return nullptr;
  // This sets a flag that streams check and notifies no one. A reader already waiting sees it at
  // its next look: within about 1 ms in a ThrottledStream, about 20 ms in a FileStream.
  vellstreams::SetAllStreamsFailing(failing != 0);
  Py_RETURN_NONE;
}

// Carries the path from StartTrace to StopTrace, which takes no argument of its own.
std::string& TracePath() {
  static auto* path = new std::string;
  return *path;
}

PyObject* StartTrace(PyObject*, PyObject* args) {
  PyObject* path = nullptr;
  // The converter accepts str, bytes or a path-like object and yields a new bytes reference, which
  // each exit below must release.
  if (!PyArg_ParseTuple(args, "O&:start_trace", PyUnicode_FSConverter, &path)) return nullptr;
  // Checked before TracePath is assigned, so a refused start leaves the running trace's
  // destination unchanged.
  if (vell::IsTracing()) {
    Py_DECREF(path);
    return PyErr_Format(PyExc_RuntimeError, "a trace is running already (to '%s')", TracePath().c_str());
  }
  TracePath() = PyBytes_AS_STRING(path);
  Py_DECREF(path);
  vell::StartTrace();
  Py_RETURN_NONE;
}

PyObject* StopTrace(PyObject*, PyObject*) {
  if (!vell::IsTracing()) return PyErr_Format(PyExc_RuntimeError, "no trace is running");
  // Declared outside because Py_BEGIN_ALLOW_THREADS opens a block that Py_END_ALLOW_THREADS
  // closes.
  bool written;
  // Other Python threads can run while the file is written. No Python API may be called until the
  // lock is taken back.
  Py_BEGIN_ALLOW_THREADS
  written = vell::StopTrace(TracePath().c_str());
  Py_END_ALLOW_THREADS
  if (!written) return PyErr_Format(PyExc_OSError, "could not write trace file '%s'", TracePath().c_str());
  // Reverses the encoding done by PyUnicode_FSConverter, so a path with undecodable bytes survives
  // the round trip.
  return PyUnicode_DecodeFSDefault(TracePath().c_str());
}

PyObject* ListenerCount(PyObject*, PyObject*) { return PyLong_FromSize_t(vell::ListenerCount()); }
PyObject* LiveWrappers(PyObject*, PyObject*) { return PyLong_FromSize_t(vell::LiveWrapperCount()); }

// In each text, the part up to the "--" line is what CPython exposes as the signature, and the
// rest becomes the docstring. The null entry ends the table.
PyMethodDef g_functions[] = {
    {"tick", Tick, METH_NOARGS,
     "tick()\n--\n\n" "tick()\n\nRuns one engine frame: every per-frame listener once. Raises RuntimeError when called\n"
     "during a frame (from a callback)."},
    {"statistics", Statistics, METH_NOARGS, "statistics()\n--\n\n" "statistics() -> {name: total} of the engine statistics"},
    {"memory", Memory, METH_NOARGS,
     "memory()\n--\n\n" "memory() -> {tag: (live_blocks, live_bytes, peak_bytes)} of the tracked allocator"},
    {"instances", Instances, METH_NOARGS, "instances()\n--\n\n" "instances() -> {class name: live instances}"},
    {"log_lines", LogLines, METH_NOARGS,
     "log_lines()\n--\n\n" "log_lines() -> [(module, channel, type, text)] logged since import or clear_log_lines()"},
    {"clear_log_lines", ClearLogLines, METH_NOARGS, "clear_log_lines()\n--\n\n" "Forgets the log lines captured so far."},
    {"log", Log, METH_VARARGS, "log(module, channel, text, /)\n--\n\n" "log(module, channel, text): writes a line to the engine log"},
    {"set_log_echo", SetLogEcho, METH_VARARGS, "set_log_echo(echo, /)\n--\n\n" "set_log_echo(echo): whether log lines also go to stderr"},
    {"set_manual_clock", SetManualClock, METH_VARARGS,
     "set_manual_clock(manual=True, /)\n--\n\n" "set_manual_clock(manual=True)\n\nThe engine clock stops and moves only by advance_clock; False "
     "returns to real time."},
    {"advance_clock", AdvanceClock, METH_VARARGS, "advance_clock(ns, /)\n--\n\n" "advance_clock(ns): moves the manual clock forward"},
    {"clock_ns", ClockNs, METH_NOARGS, "clock_ns()\n--\n\n" "clock_ns() -> the engine clock in nanoseconds"},
    {"fail_nth_allocation", FailNthAllocation, METH_VARARGS,
     "fail_nth_allocation(n, /)\n--\n\n" "fail_nth_allocation(n): the n-th tracked allocation from now (1 = the next) fails, once"},
    {"fail_allocations_with_tag", FailAllocationsWithTag, METH_VARARGS,
     "fail_allocations_with_tag(tag, /)\n--\n\n" "fail_allocations_with_tag(tag): every tracked allocation with the tag fails until cleared;\n"
     "the storage of an engine object has its class name as tag"},
    {"clear_allocation_failures", ClearAllocationFailures, METH_NOARGS, "clear_allocation_failures()\n--\n\n" "Ends every allocation failure."},
    {"set_stream_failure", SetStreamFailure, METH_VARARGS,
     "set_stream_failure(failing, /)\n--\n\n" "set_stream_failure(failing): while on, every engine stream's reads and seeks fail"},
    {"start_trace", StartTrace, METH_VARARGS,
     "start_trace(path, /)\n--\n\n" "start_trace(path): records profiler zones until stop_trace() writes them to path"},
    {"stop_trace", StopTrace, METH_NOARGS,
     "stop_trace()\n--\n\n" "stop_trace() -> path\n\nWrites the recorded zones as a Chrome trace file."},
    {"listener_count", ListenerCount, METH_NOARGS, "listener_count()\n--\n\n" "listener_count() -> per-frame listeners registered"},
    {"live_wrappers", LiveWrappers, METH_NOARGS,
     "live_wrappers()\n--\n\n" "live_wrappers() -> Python objects standing for engine objects now"},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says that the module keeps its state in globals, such as CapturedLines and TracePath. The
// method slot is null because PyInit_vell registers g_functions itself.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "vell",
    "The engine core: streams, per-frame ticks, and what tools and tests observe of it\n"
    "(statistics, tracked memory, live instances, log lines, traces) and control\n"
    "(manual clock, allocation and stream failure switches).",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_vell() {
  const Ve::ClassList& classes = vellstreams::StreamClasses();
  VeClasses->RegisterClasses(classes);
  PyObject* module = PyModule_Create(&g_module);
  if (!module) return nullptr;
  // The chain stops at the first failure, and the half-filled module is then released.
  // PyModule_AddObjectRef does not steal, so the reference behind VePyTypePtr stays as it was
  // either way.
  if (VellRegisterToModule(module, classes, g_functions, {}, nullptr, {}, {}) < 0 ||
      VellRegisterObjectsToModule(module, {}) < 0 || VellRegisterExceptionsToModule(module, {}) < 0 ||
      PyModule_AddObjectRef(module, "VellWrapper", reinterpret_cast<PyObject*>(VePyTypePtr)) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  // Comes last, so an import that fails on the way does not start the capture.
  vell::StartLogCapture();
  return module;
}
