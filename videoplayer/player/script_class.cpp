#include "videoplayer/player/script_class.h"

const Ve::ClassDescriptor& BuildScriptClass(ScriptClassRecords& records, const char* className,
                                            std::initializer_list<const char*> interfaces,
                                            std::initializer_list<ScriptMethod> methods,
                                            std::initializer_list<Ve::MemberDescriptor> members,
                                            newfunc newFunction) {
  Ve::ClassDescriptor& descriptor = records.descriptor;
  descriptor.clsid = Ve::Clsid{kModuleName, className};
  descriptor.iid = Ve::IID{className};

  // The IIDs live in `ids`, reserved up front so that the list's pointers
  // into it stay put.
  records.ids.reserve(interfaces.size());
  for (const char* name : interfaces) records.ids.push_back(Ve::IID{name});
  for (const Ve::IID& id : records.ids) records.interfaces.push_back(Ve::InterfaceEntry{&id, 0});
  records.interfaces.push_back(Ve::InterfaceEntry{nullptr, 0});

  // The docs are all made before the table points into them.
  for (const ScriptMethod& method : methods) {
    records.methodDocs.push_back(ScriptMethodDoc(method.name, method.doc, method.signature));
  }
  size_t index = 0;
  for (const ScriptMethod& method : methods) {
    records.methods.push_back(
        PyMethodDef{method.name, method.function, METH_VARARGS, records.methodDocs[index++].c_str()});
    records.signatures[method.name] = method.signature;
  }
  records.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});

  records.members.assign(members.begin(), members.end());
  records.members.push_back(Ve::MemberDescriptor{});

  VellInitializePyType(&records.type, descriptor.clsid, "", records.interfaces.data(), newFunction);

  descriptor.doc = "";
  descriptor.interfaces = records.interfaces.data();
  descriptor.members = records.members.data();
  descriptor.methods = records.methods.data();
  descriptor.pyType = &records.type;
  // Plain stores: the function-local static that holds the descriptor
  // publishes it to every other thread.
  descriptor.built[0] = 0;
  descriptor.built[1] = 0;
  descriptor.signatures = &records.signatures;
  return descriptor;
}

std::string ScriptMethodDoc(const char* name, const char* doc, const Ve::VellExposureFunctionSignature& signature) {
  const std::string text = doc ? doc : "";
  std::vector<std::string> names;
  const std::string marker = ":param ";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    at += marker.size();
    const size_t end = text.find(':', at);
    if (end == std::string::npos) break;
    names.push_back(text.substr(at, end - at));
  }
  // An empty doc stays empty: __doc__ would read None after a signature line.
  if (text.empty() || static_cast<int32_t>(names.size()) != signature.argumentCount) return text;
  std::string line = std::string(name) + "($self";
  const int32_t required = signature.argumentCount - signature.optionalCount;
  for (int32_t i = 0; i < signature.argumentCount; ++i) {
    line += ", " + names[i];
    if (i >= required) line += "=...";  // the default is the method's own; the record has no text for it
  }
  return line + ", /)\n--\n\n" + text;
}

Ve::VellExposureFunctionSignature ScriptSignature(const char* result,
                                                  std::initializer_list<const char*> arguments,
                                                  int32_t optional) {
  Ve::VellExposureFunctionSignature signature{};
  signature.resultType = result;
  int32_t count = 0;
  for (const char* argument : arguments) {
    // Names past the sixteenth are dropped, so the count stops at 16; {"long", "long", "int"}
    // gives 3.
    if (count == 16) break;
    signature.argumentTypes[count++] = argument;
  }
  signature.argumentCount = count;
  signature.optionalCount = optional;
  return signature;
}
