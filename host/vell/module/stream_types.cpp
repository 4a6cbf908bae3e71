// Script classes FileStream, MemoryStream and ThrottledStream: their records
// and method functions.
#include <string>

#include "vell/engine_object.h"
#include "stream_types.h"
#include "streams.h"
#include "vell/binding.h"

namespace vellstreams {
namespace {

// Takes the script wrapper back to the C++ stream. The cast is dynamic because the unwrapped
// pointer has another static type, and it gives null for an object that is not a StreamBase. The
// method functions dereference the result directly, so list them only in the tables of classes
// derived from StreamBase.
StreamBase* Self(PyObject* self) { return dynamic_cast<StreamBase*>(VellUnwrapObjectFromPython(self)); }
ThrottledStream* Throttled(PyObject* self) {
  return dynamic_cast<ThrottledStream*>(VellUnwrapObjectFromPython(self));
}

// A borrowed reference, read without a bounds check: call VellCheckArgumentCount first, and test
// the tuple's size before reading an optional argument.
PyObject* Argument(PyObject* args, Py_ssize_t index) { return PyTuple_GET_ITEM(args, index); }

// "OSError naming the path": FileNotFoundError, PermissionError, ... with the filename.
PyObject* RaiseOpenError(int error, PyObject* path) {
  // PyErr_SetFromErrnoWithFilenameObject reads errno and picks the OSError subclass from it:
  // ENOENT, for example, becomes FileNotFoundError.
  errno = error;
  if (error == EFBIG) {
    return PyErr_Format(PyExc_OSError, "stream file '%S' is larger than 2 GiB", path);
  }
  return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
}

// What an __init__ that opens a file returns: -1 is a stream opened before.
PyObject* OpenResult(int error, PyObject* pathArgument) {
  // Errno values are positive, so -1 cannot collide with an error from Open; 0 is success.
  if (error == -1) {
    PyErr_SetString(PyExc_RuntimeError, "the stream is open already");
    return nullptr;
  }
  if (error) {
    RaiseOpenError(error, pathArgument);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* FileStreamInit(PyObject* self, PyObject* args) {
  if (!VellCheckArgumentCount(args, 1, 0)) return nullptr;
  PyObject* path = nullptr;
  // The converter accepts str, bytes and path-like objects and gives a new bytes reference, which
  // must outlive Open because Open gets a pointer into it.
  if (!PyUnicode_FSConverter(Argument(args, 0), &path)) return nullptr;
  auto* stream = dynamic_cast<FileStream*>(VellUnwrapObjectFromPython(self));
  // A stream with a name counts as open. A second __init__ then skips Open and reports -1, so the
  // first file stays in place.
  int error = stream->Name().empty() ? stream->Open(PyBytes_AS_STRING(path)) : -1;
  Py_DECREF(path);
  // The error names the path as the script passed it, not its encoded bytes.
  return OpenResult(error, Argument(args, 0));
}

PyObject* MemoryStreamInit(PyObject* self, PyObject* args) {
  if (!VellCheckArgumentCount(args, 1, 0)) return nullptr;
  Py_buffer data;
  // PyBUF_SIMPLE asks for one contiguous run of bytes; an object that cannot give that has raised
  // already. While the view is held, a bytearray cannot be resized under the copy.
  if (PyObject_GetBuffer(Argument(args, 0), &data, PyBUF_SIMPLE) < 0) return nullptr;
  auto* stream = dynamic_cast<MemoryStream*>(VellUnwrapObjectFromPython(self));
  PyObject* result = nullptr;
  if (data.len > StreamBase::kMaxSize) {
    PyErr_SetString(PyExc_OverflowError, "a stream holds at most 2 GiB");
  } else if (!stream->Assign(data.buf, data.len)) {
    PyErr_Format(PyExc_MemoryError, "no memory for a stream of %zd bytes", data.len);
  } else {
    result = Py_NewRef(Py_None);
  }
  // Success and both errors meet here, so the view is released exactly once on each path after it
  // was taken.
  PyBuffer_Release(&data);
  return result;
}

PyObject* ThrottledStreamInit(PyObject* self, PyObject* args) {
  uint64_t rate = 0;
  // The rate is extracted before the path is converted, so a bad rate returns with no bytes
  // reference to release.
  if (!VellCheckArgumentCount(args, 2, 0) ||
      !VellExtractArgumentImpl(Argument(args, 1), &rate, 1, std::false_type())) {
    return nullptr;
  }
  PyObject* path = nullptr;
  if (!PyUnicode_FSConverter(Argument(args, 0), &path)) return nullptr;
  ThrottledStream* stream = Throttled(self);
  int error = stream->Name().empty() ? stream->Open(PyBytes_AS_STRING(path), rate) : -1;
  Py_DECREF(path);
  return OpenResult(error, Argument(args, 0));
}

// Reads at most what is left between the position and the end. With 100 bytes left, read() and
// read(500) both ask for 100, and read(40) asks for 40; at the end the result is empty bytes, not
// an error.
PyObject* StreamRead(PyObject* self, PyObject* args) {
  int64_t count = -1;
  if (!VellCheckArgumentCount(args, 1, 1)) return nullptr;
  if (PyTuple_GET_SIZE(args) > 0 &&
      !VellExtractArgumentImpl(Argument(args, 0), &count, 0, std::false_type())) {
    return nullptr;
  }
  StreamBase* stream = Self(self);
  // Clamped at 0, so a position past the size cannot turn into a negative count.
  int64_t left = std::max<int64_t>(stream->GetSize() - stream->Tell(), 0);
  if (count < 0 || count > left) count = left;
  // With a null source the contents are uninitialised. Writing into the object is allowed only
  // because no script has seen it yet.
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(count));
  if (!bytes) return nullptr;
  int32_t got;
  // Without the interpreter released here, a wait for stalled bytes would also block the script
  // thread that could call resume() or deliver() to end it. No Python object call may be added
  // before the interpreter is taken back.
  Py_BEGIN_ALLOW_THREADS  // a throttled read may wait for its bytes
  got = stream->Read(PyBytes_AS_STRING(bytes), int32_t(count));
  Py_END_ALLOW_THREADS
  if (got < 0) {
    Py_DECREF(bytes);
    return PyErr_Format(PyExc_OSError, "reading stream '%s' failed", stream->Name().c_str());
  }
  // A short read shrinks the object: 100 asked and 60 read gives 60 bytes. If the resize fails, it
  // has already freed the object and set the error, so there is nothing left to release.
  if (got < count && _PyBytes_Resize(&bytes, got) < 0) return nullptr;
  return bytes;
}

// The offset goes to the stream unchanged. With whence 2 it counts back from the end, so ten bytes
// before the end is seek(10, 2), where Python's own files take -10.
PyObject* StreamSeek(PyObject* self, PyObject* args) {
  int32_t offset = 0, whence = 0;
  if (!VellCheckArgumentCount(args, 2, 1) ||
      !VellExtractArgumentImpl(Argument(args, 0), &offset, 0, std::false_type()) ||
      (PyTuple_GET_SIZE(args) > 1 &&
       !VellExtractArgumentImpl(Argument(args, 1), &whence, 1, std::false_type()))) {
    return nullptr;
  }
  // Checked apart from the seek so that a bad argument raises ValueError, while a refused position
  // raises OSError.
  if (whence < 0 || whence > 2) {
    return PyErr_Format(PyExc_ValueError, "whence must be 0, 1 or 2, not %d", whence);
  }
  int32_t position = Self(self)->Seek(offset, whence);
  if (position < 0) {
    return PyErr_Format(PyExc_OSError, "cannot seek stream '%s' to offset %d (whence %d)",
                        Self(self)->Name().c_str(), offset, whence);
  }
  return PyLong_FromLong(position);
}

PyObject* StreamTell(PyObject* self, PyObject* args) {
  if (!VellCheckArgumentCount(args, 0, 0)) return nullptr;
  return PyLong_FromLong(Self(self)->Tell());
}

// The class name comes from the virtual descriptor, so one function serves all three classes, as
// in <vell.FileStream 'a.bin' 1200 bytes failing>.
PyObject* StreamRepr(PyObject* self, PyObject*) {
  StreamBase* stream = Self(self);
  const char* kind = stream->GetClassDescriptor()->clsid.name;
  if (stream->Name().empty()) return PyUnicode_FromFormat("<vell.%s (not open)>", kind);
  return PyUnicode_FromFormat("<vell.%s '%s' %d bytes%s>", kind, stream->Name().c_str(),
                              int(stream->GetSize()), stream->IsFailing() ? " failing" : "");
}

// This, resume and deliver can run while another thread waits inside read(), because StreamRead
// gives up the interpreter for that wait.
PyObject* ThrottledStall(PyObject* self, PyObject* args) {
  if (!VellCheckArgumentCount(args, 0, 0)) return nullptr;
  Throttled(self)->Stall();
  Py_RETURN_NONE;
}

PyObject* ThrottledResume(PyObject* self, PyObject* args) {
  if (!VellCheckArgumentCount(args, 0, 0)) return nullptr;
  Throttled(self)->Resume();
  Py_RETURN_NONE;
}

PyObject* ThrottledDeliver(PyObject* self, PyObject* args) {
  uint32_t bytes = 0;
  if (!VellCheckArgumentCount(args, 1, 0) ||
      !VellExtractArgumentImpl(Argument(args, 0), &bytes, 0, std::false_type())) {
    return nullptr;
  }
  Throttled(self)->Deliver(bytes);
  Py_RETURN_NONE;
}

PyObject* GetSize(PyObject* self) { return PyLong_FromLong(Self(self)->GetSize()); }
PyObject* GetDelivered(PyObject* self) {
  return PyLong_FromUnsignedLongLong(Self(self)->BytesDelivered());
}
PyObject* GetFailing(PyObject* self) { return PyBool_FromLong(Self(self)->IsFailing()); }
// Only True and False are accepted, not 1 or 0, which makes the identity test below sufficient.
// Success returns None and failure null with the error set.
PyObject* SetFailing(PyObject* self, PyObject* value) {
  if (!PyBool_Check(value)) {
    return PyErr_Format(PyExc_TypeError, "attribute 'failing' must be a bool, not %.100s",
                        Py_TYPE(value)->tp_name);
  }
  Self(self)->SetFailing(value == Py_True);
  Py_RETURN_NONE;
}
PyObject* GetStalled(PyObject* self) { return PyBool_FromLong(Throttled(self)->IsStalled()); }
PyObject* GetWaiting(PyObject* self) { return PyBool_FromLong(Throttled(self)->IsReaderWaiting()); }
PyObject* GetArrived(PyObject* self) { return PyLong_FromLongLong(Throttled(self)->Arrived()); }

// An entry added here appears in all three classes. The last entry has no comma, since each table
// writes its own after the macro.
#define VELL_STREAM_METHODS                                                                      \
  {"read", StreamRead, METH_VARARGS, "read(count=-1) -> bytes\n\nReads from the current position; all that is left by default."}, \
  {"seek", StreamSeek, METH_VARARGS, "seek(offset, whence=0) -> position\n\nwhence 0: from the start, 1: from the current position, 2: back from the end."}, \
  {"tell", StreamTell, METH_VARARGS, "tell() -> the current position"},                         \
  {"__repr__", StreamRepr, METH_VARARGS, nullptr}

PyMethodDef g_fileMethods[] = {
    {"__init__", FileStreamInit, METH_VARARGS, "FileStream(path)\n\nOpens a file on disk for reading."},
    VELL_STREAM_METHODS,
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_memoryMethods[] = {
    {"__init__", MemoryStreamInit, METH_VARARGS, "MemoryStream(data)\n\nA stream over a copy of the bytes."},
    VELL_STREAM_METHODS,
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_throttledMethods[] = {
    {"__init__", ThrottledStreamInit, METH_VARARGS,
     "ThrottledStream(path, bytes_per_second)\n\nA file that arrives at the rate of the engine clock, "
     "like a\nprogressive download: reads wait until their bytes are in."},
    VELL_STREAM_METHODS,
    {"stall", ThrottledStall, METH_VARARGS, "Stops the arrival of bytes until resume()."},
    {"resume", ThrottledResume, METH_VARARGS, "Bytes arrive again at the rate, from now."},
    {"deliver", ThrottledDeliver, METH_VARARGS, "deliver(count): that many more bytes arrive at once."},
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null and the access read-only; "failing" below is written out in full because it
// has both a getter and a setter.
#define VELL_GETTER(name, type, getter, doc) \
  {name, type, 0, 0, nullptr, doc, Ve::kAccessRead, 0, getter, nullptr}
#define VELL_STREAM_MEMBERS                                                                       \
  VELL_GETTER("size", Ve::kMemberInt64, GetSize, "Length of the stream in bytes"),               \
  VELL_GETTER("bytes_delivered", Ve::kMemberInt64, GetDelivered, "Bytes handed to readers so far"), \
  {"failing", Ve::kMemberBool, 0, 0, nullptr,                                                     \
   "While True, reads and seeks fail as a broken stream's do (also on while vell.set_stream_failure is)", \
   Ve::kAccessReadWrite, 0, GetFailing, SetFailing}
#define VELL_MEMBERS_END {nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr, nullptr}

const Ve::MemberDescriptor g_streamMembers[] = {VELL_STREAM_MEMBERS, VELL_MEMBERS_END};
const Ve::MemberDescriptor g_throttledMembers[] = {
    VELL_STREAM_MEMBERS,
    VELL_GETTER("stalled", Ve::kMemberBool, GetStalled, "Whether the arrival is stalled"),
    VELL_GETTER("arrived", Ve::kMemberInt64, GetArrived, "Bytes arrived so far"),
    VELL_GETTER("reader_waiting", Ve::kMemberBool, GetWaiting,
                "Whether a reader is waiting for bytes that have not arrived"),
    VELL_MEMBERS_END,
};

const Ve::IID kFileIid{"FileStream"};
const Ve::IID kMemoryIid{"MemoryStream"};
const Ve::IID kThrottledIid{"ThrottledStream"};
// IWeakObject is absent from these tables because VellEngineObject::QueryInterface answers it
// before consulting them.
const Ve::InterfaceEntry g_fileInterfaces[] = {
    {&Ve::IID_IRoot, 0}, {&IID_IVellStream, 0}, {&kFileIid, 0}, {nullptr, 0}};
const Ve::InterfaceEntry g_memoryInterfaces[] = {
    {&Ve::IID_IRoot, 0}, {&IID_IVellStream, 0}, {&kMemoryIid, 0}, {nullptr, 0}};
const Ve::InterfaceEntry g_throttledInterfaces[] = {
    {&Ve::IID_IRoot, 0}, {&IID_IVellStream, 0}, {&kThrottledIid, 0}, {nullptr, 0}};

// Zeroed until MakeDescriptor fills them, so a type object is usable only after its class's
// Descriptor() has run once.
PyTypeObject g_fileType{};
PyTypeObject g_memoryType{};
PyTypeObject g_throttledType{};

// The type argument is ignored; T alone decides which class is created. MakeDescriptor only passes
// this function on: calling it there would re-enter the static that Descriptor() is still
// initialising.
template <class T>
PyObject* NewInstance(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return VellCreateInstanceFromPython(T::Descriptor().clsid, args, kwargs);
}

// Has a side effect besides building the value: it initialises the Python type object. Call it
// once per class, which the function-local statics below ensure.
template <class T>
Ve::ClassDescriptor MakeDescriptor(const char* name, const Ve::IID& iid, const char* doc,
                                   const Ve::InterfaceEntry* interfaces,
                                   const Ve::MemberDescriptor* members, PyMethodDef* methods,
                                   PyTypeObject* type) {
  Ve::ClassDescriptor d{};
  d.clsid = {"vell", name};
  d.iid = iid;
  d.doc = doc;
  d.interfaces = interfaces;
  d.members = members;
  d.methods = methods;
  d.pyType = type;
  VellInitializePyType(type, d.clsid, doc, interfaces, NewInstance<T>);
  return d;
}

}  // namespace

// Built on the first call and at a fixed address from then on; the class list and each object's
// GetClassDescriptor hand out pointers to it.
const Ve::ClassDescriptor& FileStream::Descriptor() {
  static const Ve::ClassDescriptor d = MakeDescriptor<FileStream>(
      "FileStream", kFileIid, "FileStream(path)\n\nAn engine stream over a file on disk.",
      g_fileInterfaces, g_streamMembers, g_fileMethods, &g_fileType);
  return d;
}

const Ve::ClassDescriptor& MemoryStream::Descriptor() {
  static const Ve::ClassDescriptor d = MakeDescriptor<MemoryStream>(
      "MemoryStream", kMemoryIid, "MemoryStream(data)\n\nAn engine stream over a copy of bytes.",
      g_memoryInterfaces, g_streamMembers, g_memoryMethods, &g_memoryType);
  return d;
}

const Ve::ClassDescriptor& ThrottledStream::Descriptor() {
  static const Ve::ClassDescriptor d = MakeDescriptor<ThrottledStream>(
      "ThrottledStream", kThrottledIid,
      "ThrottledStream(path, bytes_per_second)\n\nAn engine stream over a file that arrives at a rate.",
      g_throttledInterfaces, g_throttledMembers, g_throttledMethods, &g_throttledType);
  return d;
}

// The first call runs all three Descriptor() functions and so prepares the three type objects.
// Each Create makes a default-constructed stream; the file or data arrives later, through
// __init__.
const Ve::ClassList& StreamClasses() {
  static const Ve::ClassList classes = {
      {&FileStream::Descriptor(), VellEngineObject<FileStream>::Create, 0},
      {&MemoryStream::Descriptor(), VellEngineObject<MemoryStream>::Create, 0},
      {&ThrottledStream::Descriptor(), VellEngineObject<ThrottledStream>::Create, 0},
  };
  return classes;
}

}  // namespace vellstreams
