// The Python module "quaxel": the engine texture QuaTextureRes, described
// with the engine's class records and served by its binding.
#include <cstring>

#include "vell/engine_object.h"
#include "quaxel/qua_texture.h"
#include "vell/binding.h"

namespace {

// Gives script a picture it can create, fill by regions, read back and save. At load, g_load puts
// the class's descriptor and create function in Classes(); import registers that list and makes
// the Python type ready. A class call then runs TextureNew, which has the binding create the
// engine object and call TextureInit with the size. The methods reach that object through Self,
// and m_exports, counted by the two buffer functions, keeps TextureInit from replacing pixels that
// a view still reads.
const Ve::IID kTextureIid{"QuaTextureRes"};
PyTypeObject g_textureType{};  // prepared by VellInitializePyType

// Borrowed pointer; null when the Python object wraps no engine object or one of another class.
QuaTextureRes* Self(PyObject* self) {
  return dynamic_cast<QuaTextureRes*>(VellUnwrapObjectFromPython(self));
}

PyObject* TextureNew(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return VellCreateInstanceFromPython(QuaTextureRes::Descriptor().clsid, args, kwargs);
}

PyObject* TextureInit(PyObject* self, PyObject* args) {
  uint32_t width = 0, height = 0;
  if (!VellCheckArgumentCount(args, 2, 0) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), &width, 0, std::false_type()) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), &height, 1, std::false_type())) {
    return nullptr;
  }
  // Resize gives the same false for an oversized side as for failed storage. Testing the sides
  // first leaves memory as the only cause of a false below, so each case gets its own exception.
  if (width > QuaTextureRes::kMaxSide || height > QuaTextureRes::kMaxSide) {
    return PyErr_Format(PyExc_ValueError, "texture sides must be at most %u pixels, not %ux%u",
                        QuaTextureRes::kMaxSide, width, height);
  }
  if (Self(self)->m_exports > 0) {
    // A view over the pixels would point at freed memory.
    PyErr_SetString(PyExc_BufferError, "the texture's pixels are in use by a memoryview");
    return nullptr;
  }
  // Calling __init__ again on a live texture also lands here: success swaps in a blank picture,
  // failure keeps the old one.
  if (!Self(self)->Resize(width, height)) {
    return PyErr_Format(PyExc_MemoryError, "no memory for a %ux%u texture", width, height);
  }
  Py_RETURN_NONE;
}

// Makes a copy, so the bytes stay as they are when the texture is written or resized later.
PyObject* TexturePixels(PyObject* self, PyObject* args) {
  if (!VellCheckArgumentCount(args, 0, 0)) return nullptr;
  QuaTextureRes* texture = Self(self);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(texture->Pixels()),
                                   Py_ssize_t(texture->PixelBytes()));
}

// The pixels as a read-only buffer (BGRA8 rows without gaps, bytes): what
// memoryview(texture) and pygame's surfaces over a buffer read in place,
// without the copy that pixels() makes. The view shows each new picture as
// it is written; the texture keeps its size while a view is held.
int TextureGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  // Stands in for the pixels of a texture that has none yet, so that the view has a non-null
  // address with length 0.
  static uint8_t empty = 0;
  QuaTextureRes* texture = Self(self);
  if (!texture) {
    PyErr_SetString(PyExc_BufferError, "not a texture");
    view->obj = nullptr;
    return -1;
  }
  uint8_t* pixels = const_cast<uint8_t*>(texture->Pixels());
  // The 1 marks the view read-only, so a request for a writable buffer fails here. On success the
  // view holds a reference to self, which keeps the texture alive as long as the view.
  if (PyBuffer_FillInfo(view, self, pixels ? pixels : &empty,
                        pixels ? Py_ssize_t(texture->PixelBytes()) : 0, 1, flags) < 0) {
    return -1;
  }
  // Counted only once the view is filled: a failed request gets no release call, and a count left
  // over would block __init__ for good.
  texture->m_exports++;
  return 0;
}

void TextureReleaseBuffer(PyObject* self, Py_buffer*) {
  if (QuaTextureRes* texture = Self(self)) texture->m_exports--;
}

PyBufferProcs g_bufferProcs = {TextureGetBuffer, TextureReleaseBuffer};

PyObject* TexturePixel(PyObject* self, PyObject* args) {
  int32_t x = 0, y = 0;
  if (!VellCheckArgumentCount(args, 2, 0) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), &x, 0, std::false_type()) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), &y, 1, std::false_type())) {
    return nullptr;
  }
  QuaTextureRes* texture = Self(self);
  // This also covers a texture without pixels: its width is 0, so no x passes and the null pointer
  // below is never read.
  if (x < 0 || y < 0 || uint32_t(x) >= texture->m_width || uint32_t(y) >= texture->m_height) {
    return PyErr_Format(PyExc_IndexError, "pixel (%d, %d) is outside the %ux%u texture", x, y,
                        texture->m_width, texture->m_height);
  }
  // Rows have no gaps, so in a texture 4 wide pixel (1, 2) starts at byte (2 * 4 + 1) * 4 = 36.
  const uint8_t* p = texture->Pixels() + (size_t(y) * texture->m_width + size_t(x)) * 4;
  return Py_BuildValue("(iiii)", p[0], p[1], p[2], p[3]);
}

PyObject* TextureWriteRegion(PyObject* self, PyObject* args) {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0, pitch = 0;
  if (!VellCheckArgumentCount(args, 6, 1) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), &x, 0, std::false_type()) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), &y, 1, std::false_type()) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 2), &width, 2, std::false_type()) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 3), &height, 3, std::false_type())) {
    return nullptr;
  }
  if (PyTuple_GET_SIZE(args) > 5 &&
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 5), &pitch, 5, std::false_type())) {
    return nullptr;
  }
  // An explicit pitch of 0 means the same as leaving it out. The product can wrap for a huge
  // width, but the side limit in the next test rejects such a width before the pitch is used.
  if (pitch == 0) pitch = width * 4;
  if (width > QuaTextureRes::kMaxSide || height > QuaTextureRes::kMaxSide || pitch < uint64_t(width) * 4) {
    return PyErr_Format(PyExc_ValueError, "region %ux%u with pitch %u is not a valid region", width,
                        height, pitch);
  }
  Py_buffer data;
  if (PyObject_GetBuffer(PyTuple_GET_ITEM(args, 4), &data, PyBUF_SIMPLE) < 0) return nullptr;
  // The last row needs only its pixels, not a full pitch: width 2, height 3 and pitch 16 need 2 *
  // 16 + 8 = 40 bytes. Height 0 is handled apart because height - 1 would wrap. The size covers
  // the whole region, even the part that clipping drops.
  uint64_t needed = height == 0 ? 0 : uint64_t(height - 1) * pitch + uint64_t(width) * 4;
  PyObject* result = nullptr;
  if (uint64_t(data.len) < needed) {
    PyErr_Format(PyExc_ValueError, "data holds %zd bytes; the region needs %llu", data.len,
                 (unsigned long long)needed);
  } else {
    result = PyBool_FromLong(Self(self)->WriteRegion(x, y, width, height, data.buf, pitch));
  }
  // Reached on both paths. WriteRegion has copied what it needs by the time it returns, so the
  // caller's buffer can be let go.
  PyBuffer_Release(&data);
  return result;
}

PyObject* TextureSavePng(PyObject* self, PyObject* args) {
  if (!VellCheckArgumentCount(args, 1, 0)) return nullptr;
  PyObject* path = nullptr;
  // Takes str, bytes or a path object and gives a new bytes reference, which is released at the
  // end, after the error text has used it.
  if (!PyUnicode_FSConverter(PyTuple_GET_ITEM(args, 0), &path)) return nullptr;
  QuaTextureRes* texture = Self(self);
  PyObject* result = nullptr;
  // A side of 0 is accepted by the constructor, but PNG has no zero-sized images.
  if (texture->m_width == 0 || texture->m_height == 0) {
    PyErr_SetString(PyExc_ValueError, "an empty texture cannot be saved");
  } else if (!QuaWritePng(PyBytes_AS_STRING(path), texture->Pixels(), texture->m_width,
                          texture->m_height)) {
    PyErr_Format(PyExc_OSError, "could not write PNG file '%s'", PyBytes_AS_STRING(path));
  } else {
    result = Py_NewRef(Py_None);
  }
  Py_DECREF(path);
  return result;
}

PyObject* TextureRepr(PyObject* self, PyObject*) {
  QuaTextureRes* texture = Self(self);
  return PyUnicode_FromFormat("<quaxel.QuaTextureRes %ux%u%s>", texture->m_width, texture->m_height,
                              texture->m_ready ? "" : " not ready");
}

PyMethodDef g_methods[] = {
    {"__init__", TextureInit, METH_VARARGS,
     "QuaTextureRes(width, height)\n\nA BGRA8 texture of the size, black and transparent, ready."},
    {"pixels", TexturePixels, METH_VARARGS, "The texture's BGRA8 rows, without gaps, as bytes."},
    {"pixel", TexturePixel, METH_VARARGS, "pixel(x, y) -> (b, g, r, a)"},
    {"write_region", TextureWriteRegion, METH_VARARGS,
     "write_region(x, y, width, height, data, pitch=width*4) -> bool\n\n"
     "Copies BGRA8 rows to the rectangle at (x, y), clipped to the texture, as the\n"
     "engine's region write does; False when nothing was written."},
    {"save_png", TextureSavePng, METH_VARARGS, "save_png(path): writes the texture as an RGBA PNG file."},
    {"__repr__", TextureRepr, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const Ve::InterfaceEntry g_interfaces[] = {
    {&Ve::IID_IRoot, 0}, {&IID_IQuaTextureRes, 0}, {&kTextureIid, 0}, {nullptr, 0}};

// The binding reads and writes these fields in place, by position, without the getters, so each
// type and size must match its field. Width and height are unsigned but fit a signed 32-bit
// member, since sides stop at kMaxSide. Script may set ready; while it is false, WriteRegion
// refuses pixels.
Ve::MemberDescriptor g_members[] = {
    {"width", Ve::kMemberInt32, VELL_FIELD_POSITION(QuaTextureRes, m_width), sizeof(uint32_t), nullptr,
     "Width in pixels (read only)", Ve::kAccessRead, 0, nullptr, nullptr},
    {"height", Ve::kMemberInt32, VELL_FIELD_POSITION(QuaTextureRes, m_height), sizeof(uint32_t),
     nullptr, "Height in pixels (read only)", Ve::kAccessRead, 0, nullptr, nullptr},
    {"ready", Ve::kMemberBool, VELL_FIELD_POSITION(QuaTextureRes, m_ready), sizeof(bool), nullptr,
     "Whether the texture takes pixels; tests clear it to model a texture still loading",
     Ve::kAccessReadWrite, 0, nullptr, nullptr},
    {"region_writes", Ve::kMemberInt64, VELL_FIELD_POSITION(QuaTextureRes, m_regionWrites),
     sizeof(int64_t), nullptr, "Number of region writes that changed pixels (read only)",
     Ve::kAccessRead, 0, nullptr, nullptr},
    {nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr, nullptr},
};

// A function-local static, so the list exists whenever it is first asked for and load and import
// share one.
Ve::ClassList& Classes() {
  static Ve::ClassList classes;
  return classes;
}

// Built at load, so the registration exists before import registers it.
struct Load {
  // Must stay below the tables above: objects in one file are initialized in order, and
  // Descriptor() copies kTextureIid and points to the others.
  Load() { Classes().push_back({&QuaTextureRes::Descriptor(), VellEngineObject<QuaTextureRes>::Create, 0}); }
} g_load;

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "quaxel",
    "The engine's graphics module: BGRA8 textures that script assigns to players.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const Ve::ClassDescriptor& QuaTextureRes::Descriptor() {
  static const Ve::ClassDescriptor descriptor = [] {
    Ve::ClassDescriptor d{};
    d.clsid = {"quaxel", "QuaTextureRes"};
    d.iid = kTextureIid;
    d.doc =
        "QuaTextureRes(width, height)\n\nA BGRA8 engine texture. memoryview(texture) reads its\n"
        "pixels in place (read only, rows without gaps).";
    d.interfaces = g_interfaces;
    d.members = g_members;
    d.methods = g_methods;
    d.pyType = &g_textureType;
    VellInitializePyType(&g_textureType, d.clsid, d.doc, d.interfaces, TextureNew);
    // Set after the type object is prepared and before registration makes it ready; this is what
    // lets memoryview accept a texture.
    g_textureType.tp_as_buffer = &g_bufferProcs;
    return d;
  }();
  return descriptor;
}

PyMODINIT_FUNC PyInit_quaxel() {
  // Has to come before VellRegisterToModule, which expects classes that are already registered.
  VeClasses->RegisterClasses(Classes());
  PyObject* module = PyModule_Create(&g_module);
  if (!module) return nullptr;
  // The order matters: the wrapper type added last is ready only after the first call. Any failure
  // drops the half-built module and leaves the error set.
  if (VellRegisterToModule(module, Classes(), nullptr, {}, nullptr, {}, {}) < 0 ||
      VellRegisterObjectsToModule(module, {}) < 0 || VellRegisterExceptionsToModule(module, {}) < 0 ||
      PyModule_AddObjectRef(module, "VellWrapper", reinterpret_cast<PyObject*>(VePyTypePtr)) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
