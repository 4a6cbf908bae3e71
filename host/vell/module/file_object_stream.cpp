#include "file_object_stream.h"

#include <cstring>

#include "vell/log.h"
#include "vell/records.h"

namespace vellstreams {
namespace {

constexpr int64_t kMaxPosition = 0x7fffffff;  // IKivStream positions are signed 32-bit

const KivLogChannel_t kStreamLog = {1, "vell", "Stream", 0, 0};

// Whether the interpreter may still be entered from a thread it did not
// start: not before it exists, nor once it has begun to finalise (a thread
// that took it then would never come back).
bool InterpreterUsable() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

class Interpreter {
 public:
  Interpreter() : m_state(PyGILState_Ensure()) {}
  ~Interpreter() { PyGILState_Release(m_state); }
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

 private:
  PyGILState_STATE m_state;
};

bool HasMethod(PyObject* object, const char* name) {
  PyObject* method = PyObject_GetAttrString(object, name);
  if (!method) {
    PyErr_Clear();
    return false;
  }
  const bool callable = PyCallable_Check(method);
  Py_DECREF(method);
  return callable;
}

}  // namespace

FileObjectStream::~FileObjectStream() {
  if (!m_file || !InterpreterUsable()) return;  // at the very end the reference is left to the process
  Interpreter held;
  Py_CLEAR(m_file);
}

bool FileObjectStream::Attach(PyObject* file) {
  if (m_file) {
    PyErr_SetString(PyExc_RuntimeError, "the stream has its file object already");
    return false;
  }
  if (!HasMethod(file, "read")) {
    PyErr_Format(PyExc_TypeError, "a file object needs a read method; %.100s has none", Py_TYPE(file)->tp_name);
    return false;
  }
  bool seekable = HasMethod(file, "seek") && HasMethod(file, "tell");
  if (seekable && HasMethod(file, "seekable")) {
    PyObject* answer = PyObject_CallMethod(file, "seekable", nullptr);
    seekable = answer && PyObject_IsTrue(answer) == 1;
    Py_XDECREF(answer);
    PyErr_Clear();
  }
  int64_t position = 0;
  if (seekable) {
    PyObject* told = PyObject_CallMethod(file, "tell", nullptr);
    position = told ? PyLong_AsLongLong(told) : -1;
    Py_XDECREF(told);
    if (position < 0 || position > kMaxPosition) {
      PyErr_Clear();
      seekable = false;
      position = 0;
    }
  }
  m_file = Py_NewRef(file);
  m_seekable = seekable;
  m_position = position;
  return true;
}

void FileObjectStream::TellFailure(const char* what) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (!m_told) {
    m_told = true;
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    KIV::LogFuncChannel(kStreamLog, 0, 0, "FileObjectStream: %s raised %s: %s", what,
                        type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "an error",
                        utf8 ? utf8 : "");
    Py_XDECREF(text);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  PyErr_Clear();
}

int32_t FileObjectStream::Read(void* buffer, int32_t size) {
  if (size < 0 || (!buffer && size > 0) || !m_file) return -1;
  if (size == 0) return 0;
  if (!InterpreterUsable()) return -1;
  Interpreter held;
  return ReadLocked(static_cast<char*>(buffer), size);
}

// A file object may answer a read with fewer bytes than asked before its end
// (a pipe, a raw socket); the stream's reader treats a short count as the
// end, so it reads on until the count is met or a read gives nothing.
int32_t FileObjectStream::ReadLocked(char* out, int32_t size) {
  int32_t total = 0;
  while (total < size) {
    PyObject* chunk = PyObject_CallMethod(m_file, "read", "i", int(size - total));
    if (!chunk) {
      TellFailure("read");
      return -1;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(chunk, &view, PyBUF_SIMPLE) < 0) {
      Py_DECREF(chunk);
      TellFailure("read (its result is not bytes)");
      return -1;
    }
    const Py_ssize_t got = view.len;
    if (got > size - total) {
      PyBuffer_Release(&view);
      Py_DECREF(chunk);
      PyErr_SetString(PyExc_ValueError, "it returned more bytes than asked for");
      TellFailure("read");
      return -1;
    }
    if (got > 0) std::memcpy(out + total, view.buf, size_t(got));
    PyBuffer_Release(&view);
    Py_DECREF(chunk);
    if (got == 0) break;
    total += int32_t(got);
  }
  m_position += total;
  m_delivered.fetch_add(uint64_t(total));
  return total;
}

int32_t FileObjectStream::Write(const void*, int32_t) { return -1; }

int32_t FileObjectStream::Seek(int32_t offset, int32_t whence) {
  if (!m_file || whence < 0 || whence > 2) return -1;
  if (!m_seekable) {
    // Only where it stands: the reader may ask for that after a short read.
    return whence == 1 && offset == 0 ? int32_t(m_position)
         : whence == 0 && offset == m_position ? offset : -1;
  }
  if (!InterpreterUsable()) return -1;
  Interpreter held;
  int64_t target = offset;
  if (whence == 2) target = -int64_t(offset);  // IKivStream counts back from the end
  PyObject* result = PyObject_CallMethod(m_file, "seek", "Li", (long long)target, whence);
  int64_t position = result ? PyLong_AsLongLong(result) : -1;
  Py_XDECREF(result);
  if (result && position == -1 && PyErr_Occurred()) {
    // A seek that answers something other than the position: ask tell().
    PyErr_Clear();
    PyObject* told = PyObject_CallMethod(m_file, "tell", nullptr);
    position = told ? PyLong_AsLongLong(told) : -1;
    Py_XDECREF(told);
  }
  if (PyErr_Occurred()) {
    TellFailure("seek");
    return -1;
  }
  if (position < 0 || position > kMaxPosition) return -1;
  m_position = position;
  return int32_t(position);
}

int32_t FileObjectStream::Tell() { return int32_t(m_position); }

int32_t FileObjectStream::GetSize() {
  if (!m_seekable || !m_file || !InterpreterUsable()) return -1;
  Interpreter held;
  PyObject* end = PyObject_CallMethod(m_file, "seek", "ii", 0, 2);
  int64_t size = end ? PyLong_AsLongLong(end) : -1;
  Py_XDECREF(end);
  PyObject* back = PyObject_CallMethod(m_file, "seek", "Li", (long long)m_position, 0);
  Py_XDECREF(back);
  if (PyErr_Occurred()) {
    TellFailure("seek");
    return -1;
  }
  return size < 0 || size > kMaxPosition ? -1 : int32_t(size);
}

}  // namespace vellstreams
