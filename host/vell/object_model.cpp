/*
 * Keeps one process-wide registry of class registrations, live instance counts and a count of
 * interface queries, and hands out tracked storage for engine objects. Callers reach the registry
 * through VeClasses, while the functions in namespace vell read its counters. Classes are looked
 * up by clsid, and interfaces by walking the table in the descriptor that the caller passes in.
 */
#include "vell/object_model.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vell/memory.h"

namespace {

// Script thread only (see object_model.h), so nothing here is locked.
class ClassRegistry final : public IVellClasses {
 public:
  bool RegisterClasses(const Ve::ClassList& classes) override {
    for (const Ve::ClassRegistration& registration : classes) {
      // The first registration of a clsid wins. Null descriptors must stay out because FindClass
      // reads the descriptor of each stored entry.
      if (!registration.descriptor || FindClass(registration.descriptor->clsid)) continue;
      m_classes.push_back(registration);
    }
    return true;
  }

  bool QueryInterface(IRoot* object, const Ve::IID& iid, void** out,
                      const Ve::ClassDescriptor* descriptor, int /*flag*/) override {
    // Counts every query, including those that find nothing or are given a null object.
    m_queries++;
    *out = nullptr;
    if (!object || !descriptor || !descriptor->interfaces) return false;
    for (const Ve::InterfaceEntry* entry = descriptor->interfaces; entry->iid; ++entry) {
      if (*entry->iid == iid) {
        // The reference is added only on a match, and it is the caller's to release.
        object->AddRef();
        *out = reinterpret_cast<char*>(object) + entry->offset;
        return true;
      }
    }
    return false;
  }

  void CountInstance(IRoot* object, int32_t delta, int /*flag*/) override {
    const Ve::ClassDescriptor* descriptor = object ? object->GetClassDescriptor() : nullptr;
    const char* name = descriptor && descriptor->clsid.name ? descriptor->clsid.name : "(unnamed)";
    m_instances[name] += delta;
  }

  // The result points into m_classes, so it holds only until another registration is added.
  const Ve::ClassRegistration* FindClass(const Ve::Clsid& clsid) override {
    for (const Ve::ClassRegistration& registration : m_classes) {
      if (registration.descriptor->clsid == clsid) return &registration;
    }
    return nullptr;
  }

  int64_t Count(const char* name) const {
    auto it = m_instances.find(name);
    return it == m_instances.end() ? 0 : it->second;
  }
  const std::map<std::string, int64_t>& Counts() const { return m_instances; }
  uint64_t Queries() const { return m_queries; }

 private:
  std::vector<Ve::ClassRegistration> m_classes;  // few; found by a walk
  std::map<std::string, int64_t> m_instances;
  uint64_t m_queries = 0;
};

ClassRegistry& Registry() {
  static ClassRegistry* registry = new ClassRegistry;  // lives past static destruction
  return *registry;
}

// Tells about this thread's latest VellInternalCreate only; the next one overwrites it, so it has
// to be read before creating anything else.
thread_local bool t_lastCreateRefused = false;

}  // namespace

IVellClasses* const VeClasses = &Registry();

void* VellInternalCreate(size_t bytes, const char* className) {
  void* storage = KIVMallocWithTracking(bytes, className, "VellInternalCreate", 0);
  t_lastCreateRefused = storage == nullptr;
  return storage;
}

void VellInternalFreeObject(void* storage) { KIVFreeWithTracking(storage); }

namespace vell {

int64_t CountInstances(const char* className) { return Registry().Count(className); }
std::map<std::string, int64_t> InstanceCounts() { return Registry().Counts(); }
uint64_t RegistryQueryCount() { return Registry().Queries(); }
bool LastCreateWasRefused() { return t_lastCreateRefused; }

}  // namespace vell
