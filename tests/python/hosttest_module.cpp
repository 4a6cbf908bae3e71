// "_hosttest": a small script class described by the engine's records the
// way a game module describes its own, so the binding can be tested from
// Python: argument conversion, every member type code, callbacks, wrapper
// identity, an enumeration, an exception and a weak texture reference.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <vector>

#include "binding/vell_adapters.h"
#include "binding/vell_weak_ref.h"
#include "quaxel/texture.h"
#include "vell/binding.h"
#include "vell/events.h"
#include "vell/stream.h"

namespace {

const Ve::IID kGadgetIid{"Gadget"};

// An object of this class listens for engine events from construction to destruction, so ticks may
// arrive before Initialize has run. The fields are public because the member records address some
// of them directly and the free functions below use the rest through Self.
class Gadget : public INotify, public IVellEvents {
 public:
  static const Ve::ClassDescriptor& Descriptor();

  Gadget() { VeOS->RegisterEventListener(this, 0); }
  ~Gadget() {
    // Unregistering comes first, so that no event can reach the object while the rest of it is
    // being taken down.
    VeOS->UnregisterEventListener(this, 0);
    if (m_stream) m_stream->Release();
  }

  bool Notify() override {
    m_notified++;
    return true;
  }

  // The tick is counted before anything can fail, so ticks goes on rising when no wrapper can be
  // made; m_lastStatus then keeps its earlier value.
  void OnVellEvent(int, void*) override {
    m_ticks++;
    PyObject* self = VellWrapObjectForPython(static_cast<INotify*>(this));
    if (!self) {
      // This handler returns nothing and has no Python caller to pass the error to. Left set, the
      // error would surface in some unrelated Python call later.
      PyErr_Clear();
      return;
    }
    m_lastStatus = m_onTick.Call(self).value;
    Py_DECREF(self);
  }

  // A null stream is refused before any field is touched, so a failed call leaves the earlier
  // stream, texture, count and flag in place. A later call replaces all four.
  Ve::CallResult Initialize(IVellStream* stream, IQuaTextureRes* texture, uint32_t count, bool flag) {
    if (!stream) return {12, "need a valid stream"};
    // The new stream is counted before the old one is released. If both are the same object and
    // this field holds its last count, the other order would destroy it before it is stored again.
    stream->AddRef();
    if (m_stream) m_stream->Release();
    m_stream = stream;
    m_texture.Set(texture);
    m_u32 = count;
    m_enabled = flag;
    return {};
  }

  // Fields the engine reads and writes by position (see the member records).
  int32_t m_level = 0;
  std::atomic<float> m_ratio{1.0f};  // as a sink keeps a volume its thread reads
  bool m_enabled = false;
  int64_t m_big = 0;
  IVellStream* m_stream = nullptr;  // counted
  VellScriptCallback m_onTick;
  VellScriptCallback m_onEvent;

  // Reached through getters and methods.
  VellWeakRef<IQuaTextureRes> m_texture;
  int64_t m_ticks = 0;
  // Stays -1 until a tick has got a wrapper and on_tick has been called, which tells "not called
  // yet" from a status of 0.
  int32_t m_lastStatus = -1;
  int32_t m_notified = 0;
  int32_t m_i32 = 0;
  // Written both by Initialize, from count, and by set_numbers. After Gadget(stream, texture, 7),
  // numbers() gives (0, 7, 0, 0, False); the flag argument goes to m_enabled instead, not to
  // m_bool.
  uint32_t m_u32 = 0;
  int64_t m_i64 = 0;
  uint64_t m_u64 = 0;
  bool m_bool = false;
};

// A class with neither methods nor attributes, as a plain sink is.
class Token : public IRoot {
 public:
  static const Ve::ClassDescriptor& Descriptor();
};

const Ve::IID kTokenIid{"Token"};
const Ve::InterfaceEntry g_tokenInterfaces[] = {{&Ve::IID_IRoot, 0}, {&kTokenIid, 0}, {nullptr, 0}};
PyTypeObject g_tokenType{};

// Hands over the class id instead of constructing a Token here, so instances made from Python come
// through the engine's creation path.
PyObject* TokenNew(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return VellCreateInstanceFromPython(Token::Descriptor().clsid, args, kwargs);
}

// The descriptor is built once, on the first call, and the Python type is initialised in the same
// step, so nobody can get a descriptor whose type is still blank. The class list keeps its
// address, which a static object keeps valid.
const Ve::ClassDescriptor& Token::Descriptor() {
  static const Ve::ClassDescriptor descriptor = [] {
    Ve::ClassDescriptor d{};
    d.clsid = {"_hosttest", "Token"};
    d.iid = kTokenIid;
    d.doc = "";
    d.interfaces = g_tokenInterfaces;
    d.pyType = &g_tokenType;
    VellInitializePyType(&g_tokenType, d.clsid, "", d.interfaces, TokenNew);
    return d;
  }();
  return descriptor;
}

// The functions below use the result without a test, so they must be called on the wrapper of a
// Gadget; for another class the cast yields null.
Gadget* Self(PyObject* self) { return dynamic_cast<Gadget*>(VellUnwrapObjectFromPython(self)); }
// The reference is borrowed from the tuple and the index is not checked, so the argument count
// must have been checked first.
PyObject* Arg(PyObject* args, Py_ssize_t i) { return PyTuple_GET_ITEM(args, i); }
bool HasArg(PyObject* args, Py_ssize_t i) { return PyTuple_GET_SIZE(args) > i; }
constexpr std::false_type kChecked{};

PyObject* GadgetNew(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return VellCreateInstanceFromPython(Gadget::Descriptor().clsid, args, kwargs);
}

// Four arguments, the last three optional: Gadget(stream) leaves texture null, count 0 and flag
// false. The chain stops at the first argument that fails, so the Python error set for it is the
// one the caller sees, and Initialize is not reached.
PyObject* Init(PyObject* self, PyObject* args) {
  IVellStream* stream = nullptr;
  IQuaTextureRes* texture = nullptr;
  uint32_t count = 0;
  bool flag = false;
  if (!VellCheckArgumentCount(args, 4, 3) || !VellExtractInterface(Arg(args, 0), &stream, 0) ||
      (HasArg(args, 1) && !VellExtractInterface(Arg(args, 1), &texture, 1)) ||
      (HasArg(args, 2) && !VellExtractArgumentImpl(Arg(args, 2), &count, 2, kChecked)) ||
      (HasArg(args, 3) && !VellExtractArgumentImpl(Arg(args, 3), &flag, 3, kChecked))) {
    return nullptr;
  }
  return VellCallResultToPython(Self(self)->Initialize(stream, texture, count, flag));
}

PyObject* SetNumbers(PyObject* self, PyObject* args) {
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  bool b;
  if (!VellCheckArgumentCount(args, 5, 0) || !VellExtractArgumentImpl(Arg(args, 0), &i32, 0, kChecked) ||
      !VellExtractArgumentImpl(Arg(args, 1), &u32, 1, kChecked) ||
      !VellExtractArgumentImpl(Arg(args, 2), &i64, 2, kChecked) ||
      !VellExtractArgumentImpl(Arg(args, 3), &u64, 3, kChecked) ||
      !VellExtractArgumentImpl(Arg(args, 4), &b, 4, kChecked)) {
    return nullptr;  // nothing stored: a failing call changes nothing
  }
  Gadget* g = Self(self);
  g->m_i32 = i32;
  g->m_u32 = u32;
  g->m_i64 = i64;
  g->m_u64 = u64;
  g->m_bool = b;
  Py_RETURN_NONE;
}

PyObject* Numbers(PyObject* self, PyObject* args) {
  if (!VellCheckArgumentCount(args, 0, 0)) return nullptr;
  Gadget* g = Self(self);
  // The casts make each argument exactly as wide as its format letter says, which a variadic call
  // cannot check: l is long, k unsigned long, L and K the long long pair. O takes its own
  // reference, so the borrowed Py_True or Py_False may be passed as it is.
  return Py_BuildValue("(lkLKO)", long(g->m_i32), (unsigned long)g->m_u32, (long long)g->m_i64,
                       (unsigned long long)g->m_u64, g->m_bool ? Py_True : Py_False);
}

PyObject* Fire(PyObject* self, PyObject* args) {
  int32_t width, height;
  if (!VellCheckArgumentCount(args, 2, 0) || !VellExtractArgumentImpl(Arg(args, 0), &width, 0, kChecked) ||
      !VellExtractArgumentImpl(Arg(args, 1), &height, 1, kChecked)) {
    return nullptr;
  }
  PyObject* w = PyLong_FromLong(width);
  PyObject* h = PyLong_FromLong(height);
  PyObject* me = VellWrapObjectForPython(Self(self));
  PyObject* result = nullptr;
  // The callback runs when all three objects exist. Otherwise result stays null and the error of
  // the failed creation goes to the caller; the XDECREFs below accept the null ones.
  if (w && h && me) result = PyLong_FromLong(Self(self)->m_onEvent.Call(me, w, h).value);
  Py_XDECREF(w);
  Py_XDECREF(h);
  Py_XDECREF(me);
  return result;
}

PyObject* ReadStream(PyObject* self, PyObject* args) {
  int32_t size;
  if (!VellCheckArgumentCount(args, 1, 0) || !VellExtractArgumentImpl(Arg(args, 0), &size, 0, kChecked)) {
    return nullptr;
  }
  Gadget* g = Self(self);
  // PyErr_Format always returns null, so setting the error and returning it is one statement.
  if (!g->m_stream) return PyErr_Format(PyExc_RuntimeError, "no stream");
  // The upper bound is 16777216 bytes, itself allowed, as is 0. It is checked before the
  // allocation, so a wild size costs no memory.
  if (size < 0 || size > (1 << 24)) return PyErr_Format(PyExc_ValueError, "size out of range");
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
  if (!bytes) return nullptr;
  IKivStream* input = g->m_stream->GetKivStream();
  // Declared out here because the macro below opens a block that its partner closes; inside it the
  // name would be gone before the result is used.
  int32_t got;
  // Other Python threads may run during the read. Writing into the bytes object without the
  // interpreter lock is allowed because no one else has a reference to it yet.
  Py_BEGIN_ALLOW_THREADS
  got = input->Read(PyBytes_AS_STRING(bytes), size);
  Py_END_ALLOW_THREADS
  if (_PyBytes_Resize(&bytes, got > 0 ? got : 0) < 0) return nullptr;
  // The object has been cut to what was read: a request for 10 with a result of 4 gives (4, four
  // bytes), and a result of -1 gives (-1, b""). A failed resize has already freed the object and
  // set the pointer to null. The tuple adds its own reference, hence the DECREF after it.
  PyObject* result = Py_BuildValue("(iO)", got, bytes);
  Py_DECREF(bytes);
  return result;
}

PyObject* TextureInfo(PyObject* self, PyObject* args) {
  if (!VellCheckArgumentCount(args, 0, 0)) return nullptr;
  // Lock returns a counted pointer, which keeps the texture alive while its size is read and must
  // be matched by the Release below. Null means there is no texture to report, and gives None.
  IQuaTextureRes* texture = Self(self)->m_texture.Lock();
  if (!texture) Py_RETURN_NONE;
  PyObject* info = Py_BuildValue("(IIO)", texture->GetWidth(), texture->GetHeight(),
                                 texture->IsReady() ? Py_True : Py_False);
  texture->Release();
  return info;
}

PyObject* Paint(PyObject* self, PyObject* args) {
  uint32_t bgra;
  if (!VellCheckArgumentCount(args, 1, 0) || !VellExtractArgumentImpl(Arg(args, 0), &bgra, 0, kChecked)) {
    return nullptr;
  }
  IQuaTextureRes* texture = Self(self)->m_texture.Get();
  if (!texture) Py_RETURN_FALSE;
  uint32_t w = texture->GetWidth(), h = texture->GetHeight();
  // The product is taken in size_t: in 32 bits, 65536 by 65536 would wrap to 0. The row pitch
  // passed below is in bytes, so a width of 640 gives 2560.
  std::vector<uint32_t> pixels(size_t(w) * h, bgra);
  return PyBool_FromLong(texture->WriteRegion(0, 0, w, h, pixels.data(), w * 4));
}

PyObject* RaiseKind(PyObject*, PyObject* args) {
  int32_t kind;
  if (!VellCheckArgumentCount(args, 1, 0) || !VellExtractArgumentImpl(Arg(args, 0), &kind, 0, kChecked)) {
    return nullptr;
  }
  return VellCallResultToPython({kind, "error of kind " + std::to_string(kind)});
}

// Declared ahead because Fail needs the type before its definition further down.
PyObject* GadgetErrorType();

PyObject* Fail(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCount(args, 0, 0)) return nullptr;
  PyErr_SetString(GadgetErrorType(), "the gadget failed");
  return nullptr;
}

PyObject* GetTicks(PyObject* self) { return PyLong_FromLongLong(Self(self)->m_ticks); }
PyObject* GetLastStatus(PyObject* self) { return PyLong_FromLong(Self(self)->m_lastStatus); }

PyObject* GetTexture(PyObject* self) {
  IQuaTextureRes* texture = Self(self)->m_texture.Get();
  return VellWrapObjectForPython(texture);
}

// Reports like a method, not like a C setter: None for success, null with an error set for
// failure. A value that cannot be converted leaves the earlier texture in place.
PyObject* SetTexture(PyObject* self, PyObject* value) {
  IQuaTextureRes* texture = nullptr;
  if (!VellExtractInterface(value, &texture, 2)) return nullptr;
  Self(self)->m_texture.Set(texture);
  Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"__init__", Init, METH_VARARGS,
     "Gadget(stream, texture=None, count=0, flag=False)\n\n:param stream: an engine stream\n"},
    {"set_numbers", SetNumbers, METH_VARARGS, "set_numbers(i32, u32, i64, u64, flag)"},
    {"numbers", Numbers, METH_VARARGS, "numbers() -> (i32, u32, i64, u64, flag)"},
    {"fire", Fire, METH_VARARGS, "fire(width, height) -> status of on_event(gadget, width, height)"},
    {"read_stream", ReadStream, METH_VARARGS, "read_stream(size) -> (result, bytes) of the engine read"},
    {"texture_info", TextureInfo, METH_VARARGS, "texture_info() -> (width, height, ready) or None"},
    {"paint", Paint, METH_VARARGS, "paint(bgra) -> whether the whole texture was written with it"},
    {"raise_kind", RaiseKind, METH_VARARGS, "raise_kind(kind): raises the standard exception of the kind"},
    {"fail", Fail, METH_VARARGS, "Raises GadgetError"},
    {nullptr, nullptr, 0, nullptr},
};

// Room for 12 records: FillMembers copies ten members and the null record that ends them, 11 in
// all, and the last stays zero. One more member fits; a second fails the static_assert there.
Ve::MemberDescriptor g_members[2 + 10];

const Ve::InterfaceEntry g_interfaces[] = {
    {&Ve::IID_IRoot, 0}, {&kGadgetIid, 0}, {&Ve::IID_IRoot, 0}, {&kGadgetIid, 0}, {nullptr, 0}};

PyTypeObject g_type{};

// Two kinds of record are mixed here. Those with a position and size let the engine reach the
// field itself; those with 0 for both go through a getter and, where writable, a setter. A field
// that changes type must change its type code and size here too.
void FillMembers() {
  using G = Gadget;
  Ve::MemberDescriptor members[] = {
      {"level", Ve::kMemberInt32, VELL_FIELD_POSITION(G, m_level), sizeof(int32_t), nullptr, "An int32 field",
       Ve::kAccessReadWrite, 0, nullptr, nullptr},
      {"ratio", Ve::kMemberFloat, VELL_FIELD_POSITION(G, m_ratio), sizeof(std::atomic<float>), nullptr, "A float field",
       Ve::kAccessReadWrite, 0, nullptr, nullptr},
      {"enabled", Ve::kMemberBool, VELL_FIELD_POSITION(G, m_enabled), sizeof(bool), nullptr, "A bool field",
       Ve::kAccessReadWrite, 0, nullptr, nullptr},
      {"big", Ve::kMemberInt64, VELL_FIELD_POSITION(G, m_big), sizeof(int64_t), nullptr, "An int64 field",
       Ve::kAccessReadWrite, 0, nullptr, nullptr},
      {"stream", Ve::kMemberObject, VELL_FIELD_POSITION(G, m_stream), sizeof(void*), &IID_IVellStream,
       "The stream (read by the engine from the field)", Ve::kAccessRead, 0, nullptr, nullptr},
      {"texture", Ve::kMemberObject, 0, 0, &IID_IQuaTextureRes, "The texture, held weakly",
       Ve::kAccessReadWrite, 0, GetTexture, SetTexture},
      {"ticks", Ve::kMemberInt64, 0, 0, nullptr, "Engine frames seen", Ve::kAccessRead, 0, GetTicks, nullptr},
      {"last_status", Ve::kMemberInt32, 0, 0, nullptr, "Status of the last on_tick call", Ve::kAccessRead, 0,
       GetLastStatus, nullptr},
      {"on_tick", Ve::kMemberCallback, VELL_FIELD_POSITION(G, m_onTick), sizeof(VellScriptCallback), nullptr,
       "Called with the gadget every engine frame", Ve::kAccessReadWrite, 0, nullptr, nullptr},
      {"on_event", Ve::kMemberCallback, VELL_FIELD_POSITION(G, m_onEvent), sizeof(VellScriptCallback),
       nullptr, "Called by fire(width, height)", Ve::kAccessReadWrite, 0, nullptr, nullptr},
      {nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr, nullptr},
  };
  static_assert(sizeof(members) <= sizeof(g_members), "member table too small");
  std::copy(std::begin(members), std::end(members), g_members);
}

// The values have a gap, 0, 1 and then 6, so a value cannot be taken for a position in the list.
const Ve::VarChooserList& ModeMembers() {
  static const Ve::VarChooserList members = {
      {"OFF", 0, "Switched off"}, {"ON", 1, "Switched on"}, {"BROKEN", 6, "Out of order"}};
  return members;
}

// Fail and the module's exception map must get the same type object, or a script's except clause
// would not match what is raised. If creation fails, the pointer stays null and the next call
// tries again.
PyObject* GadgetErrorType() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewException("_hosttest.GadgetError", VellGetExceptionVellStdRuntimeError(), nullptr);
  }
  return type;
}

// A local static, so the list exists when g_load fills it during static initialisation.
Ve::ClassList& Classes() {
  static Ve::ClassList classes;
  return classes;
}

// Fills the class list when the library is loaded, before PyInit__hosttest reads it. Objects in
// one file are initialised in order of definition, so g_load belongs below the IIDs and tables
// that the descriptors use.
struct Load {
  Load() {
    Classes().push_back({&Gadget::Descriptor(), VellCreateInstance<Gadget>, 0});
    Classes().push_back({&Token::Descriptor(), VellCreateInstance<Token>, 0});
  }
} g_load;

// The size of -1 says that the module keeps its state in globals, so it does not support
// sub-interpreters.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_hosttest", nullptr, -1, nullptr,
                        nullptr,               nullptr,     nullptr, nullptr};

}  // namespace

const Ve::ClassDescriptor& Gadget::Descriptor() {
  static const Ve::ClassDescriptor descriptor = [] {
    // The member table is empty until this runs, so it comes before the descriptor and the Python
    // type are set up.
    FillMembers();
    Ve::ClassDescriptor d{};
    d.clsid = {"_hosttest", "Gadget"};
    d.iid = kGadgetIid;
    d.doc = "";
    d.interfaces = g_interfaces;
    d.members = g_members;
    d.methods = g_methods;
    d.pyType = &g_type;
    VellInitializePyType(&g_type, d.clsid, "", d.interfaces, GadgetNew);
    return d;
  }();
  return descriptor;
}

PyMODINIT_FUNC PyInit__hosttest() {
  VeClasses->RegisterClasses(Classes());
  PyObject* module = PyModule_Create(&g_module);
  if (!module) return nullptr;
  Ve::EnumerationMap enumerations = {{"Mode", {2, ModeMembers}}};
  Ve::ExceptionMap exceptions = {{"GadgetError", GadgetErrorType}};
  // The chain stops at the first step that fails, leaving its error set; the module is then
  // dropped and the import fails. PyModule_AddObjectRef takes its own reference, so the engine's
  // type keeps the one it has.
  if (VellRegisterToModule(module, Classes(), nullptr, enumerations, nullptr, {}, {}) < 0 ||
      VellRegisterObjectsToModule(module, {}) < 0 ||
      VellRegisterExceptionsToModule(module, exceptions) < 0 ||
      PyModule_AddObjectRef(module, "VellWrapper", reinterpret_cast<PyObject*>(VePyTypePtr)) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
