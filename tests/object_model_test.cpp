// The engine object model: create functions, reference counts, interface
// queries, instance counts and weak references, on a small C++ class.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "binding/vell_adapters.h"
#include "binding/vell_weak_ref.h"
#include "vell/memory.h"
#include "vell/object_model.h"

namespace {

// Tests the object model on a minimal class, Thing: creation through VellCreateInstance, reference
// counting, interface queries, weak references and the class registry. Objects start with one
// reference, and the last Release first tells the weak references and then destroys the object,
// unless one of them took a new reference. Global counters record constructions and destructions,
// and the fixture checks after each test that no instance, storage block or weak reference list is
// left over.
const Ve::IID kThingIid{"Thing"};
const Ve::IID kIThingIid{"IThing"};

struct IThing : IRoot {
  virtual int Value() = 0;

 protected:
  // Protected, so nobody can delete through the interface; an object goes away only through
  // Release.
  ~IThing() = default;
};

int g_constructed = 0;
int g_destroyed = 0;
bool g_throwInConstructor = false;

class Thing : public IThing {
 public:
  static const Ve::ClassDescriptor& Descriptor() {
    // The list ends with the null entry. An interface that is not listed here is answered with
    // false.
    static const Ve::InterfaceEntry interfaces[] = {
        {&Ve::IID_IRoot, 0}, {&kIThingIid, 0}, {&kThingIid, 0}, {nullptr, 0}};
    // Built once, on the first call. Every caller gets the same address, which the tests rely on
    // when they compare descriptors by pointer.
    static const Ve::ClassDescriptor descriptor = [] {
      Ve::ClassDescriptor d{};
      d.clsid = {"objecttest", "Thing"};
      d.iid = kThingIid;
      d.doc = "";
      d.interfaces = interfaces;
      return d;
    }();
    return descriptor;
  }
  Thing() {
    // Throws before counting, so a failed construction leaves g_constructed unchanged, and the
    // destructor does not run either.
    if (g_throwInConstructor) throw std::runtime_error("constructor fails");
    g_constructed++;
  }
  ~Thing() { g_destroyed++; }
  int Value() override { return 7; }
};

int64_t Live() { return vell::CountInstances("Thing"); }
// The storage of an instance is allocated under its class name as the tag, which is also what lets
// a test refuse it.
uint64_t LiveBlocks() { return vell::GetTagUsage("Thing").liveBlocks; }

// The caller owns the one reference and must release it. The cast from void* is right only because
// the same interface was asked for.
IThing* MakeThing() {
  void* out = nullptr;
  EXPECT_TRUE(VellCreateInstance<Thing>(kIThingIid, &out));
  return static_cast<IThing*>(out);
}

// Records the order in which weak references are told.
struct RecordingRef : IWeakRef {
  // Keeps only a pointer to the log, so the log must outlive the record.
  RecordingRef(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void OnTargetDestroyed(IWeakObject*) override { log->push_back(name); }
  std::string name;
  std::vector<std::string>* log;
};

// The query adds a reference that is given back at once, so the result is not counted. The caller
// must hold a reference of its own, or the Release here would be the last one.
IWeakObject* WeakSide(IRoot* object) {
  void* out = nullptr;
  EXPECT_TRUE(object->QueryInterface(Ve::IID_IWeakObject, &out, 0));
  object->Release();  // the side stays valid while the object lives
  return static_cast<IWeakObject*>(out);
}

// Every test has to release what it creates: TearDown compares the instance count with the one
// from SetUp and expects no storage and no weak reference list to be left.
class ObjectModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_constructed = g_destroyed = 0;
    g_throwInConstructor = false;
    m_live = Live();
  }
  void TearDown() override {
    // Disarms any failure switch a test left on, so that it cannot reach the next test.
    vell::ClearAllocationFailures();
    EXPECT_EQ(Live(), m_live);
    EXPECT_EQ(LiveBlocks(), 0u);
    EXPECT_EQ(vell::GetTagUsage("WeakRefSite/mRefs").liveBlocks, 0u);
  }
  int64_t m_live = 0;
};

TEST_F(ObjectModelTest, Create_CountIsOneAndTheInstanceIsCounted) {
  IThing* thing = MakeThing();
  ASSERT_NE(thing, nullptr);
  EXPECT_EQ(thing->GetRefCount(), 1);
  EXPECT_EQ(Live(), m_live + 1);
  EXPECT_EQ(LiveBlocks(), 1u);
  EXPECT_EQ(thing->Value(), 7);
  thing->Release();
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ObjectModelTest, Create_MissingInterfaceDestroysTheNewObject) {
  const Ve::IID missing{"IMissing"};
  // Starts as a non-null value, so the null expected below proves that the failing call wrote it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_FALSE(VellCreateInstance<Thing>(missing, &out));
  EXPECT_EQ(out, nullptr);
  // The query comes after construction, so the object did exist for a moment; it must be destroyed
  // because the caller gets no pointer to release.
  EXPECT_EQ(g_constructed, 1);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(Live(), m_live);
}

TEST_F(ObjectModelTest, Create_RefusedStorageConstructsNothing) {
  vell::FailAllocationsWithTag("Thing");
  void* out = nullptr;
  EXPECT_FALSE(VellCreateInstance<Thing>(kThingIid, &out));
  // Tells refused storage apart from the other reason for a false result, a missing interface.
  EXPECT_TRUE(vell::LastCreateWasRefused());
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_constructed, 0);
}

// The exception passes through to the caller. That the storage was freed is checked in TearDown,
// which expects no live blocks under "Thing".
TEST_F(ObjectModelTest, Create_ThrowingConstructorGivesTheStorageBack) {
  g_throwInConstructor = true;
  void* out = nullptr;
  EXPECT_THROW(VellCreateInstance<Thing>(kThingIid, &out), std::runtime_error);
  EXPECT_EQ(out, nullptr);
}

// Each query here goes to the registry exactly once, whether it succeeds or not. Success adds a
// reference, so the count goes from 1 to 2; failure leaves it at 1 and sets the result to null.
TEST_F(ObjectModelTest, QueryInterface_AnswersTheListCounted) {
  struct Case {
    const char* iid;
    bool found;
  };
  const Case cases[] = {{"IRoot", true}, {"IThing", true}, {"Thing", true}, {"IMissing", false},
                        {"", false}};
  IThing* thing = MakeThing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iid);
    void* out = reinterpret_cast<void*>(1);
    uint64_t queries = vell::RegistryQueryCount();
    EXPECT_EQ(thing->QueryInterface(Ve::IID{c.iid}, &out, 0), c.found);
    EXPECT_EQ(vell::RegistryQueryCount(), queries + 1);
    EXPECT_EQ(out, c.found ? static_cast<void*>(thing->GetRoot()) : nullptr);
    EXPECT_EQ(thing->GetRefCount(), c.found ? 2 : 1);
    // Gives back the reference from the query, so each case starts from a count of 1.
    if (c.found) thing->Release();
  }
  thing->Release();
}

TEST_F(ObjectModelTest, QueryInterface_WeakObjectIsAnsweredWithoutTheRegistry) {
  IThing* thing = MakeThing();
  uint64_t queries = vell::RegistryQueryCount();
  void* out = nullptr;
  ASSERT_TRUE(thing->QueryInterface(Ve::IID_IWeakObject, &out, 1));
  EXPECT_EQ(vell::RegistryQueryCount(), queries);
  // The cast must be to IWeakObject, the interface that was asked for. The count it reports is the
  // object's own: 1 from creation plus 1 from the query.
  auto* weak = static_cast<IWeakObject*>(out);
  // The weak side answers for the whole object.
  EXPECT_EQ(weak->GetRefCount(), 2);
  EXPECT_EQ(weak->GetRoot(), thing->GetRoot());
  EXPECT_EQ(weak->GetClassDescriptor(), &Thing::Descriptor());
  EXPECT_EQ(weak->ReservedQuery(), 0);
  weak->Release();
  EXPECT_EQ(thing->GetRefCount(), 1);
  thing->Release();
}

// The most recently added reference is told first. With second removed, the list is first, third,
// and so the log reads third, first.
TEST_F(ObjectModelTest, Release_TellsWeakReferencesInReverseOrderOnce) {
  std::vector<std::string> log;
  RecordingRef first("first", &log), second("second", &log), third("third", &log);
  IThing* thing = MakeThing();
  IWeakObject* weak = WeakSide(thing);
  ASSERT_TRUE(weak->AddWeakRef(&first));
  ASSERT_TRUE(weak->AddWeakRef(&second));
  ASSERT_TRUE(weak->AddWeakRef(&third));
  weak->RemoveWeakRef(&second);  // later entries keep their order
  // Going from 2 back to 1 tells nobody; only the last Release does.
  thing->AddRef();
  thing->Release();
  EXPECT_TRUE(log.empty());
  thing->Release();
  EXPECT_EQ(log, (std::vector<std::string>{"third", "first"}));
  EXPECT_EQ(g_destroyed, 1);
}

// The callback runs during the last Release, before destruction. A reference taken there brings
// the count back to 1, and the object stays alive and usable.
TEST_F(ObjectModelTest, Release_NotifiedPartyThatTakesAReferenceKeepsTheObject) {
  struct Reviver : IWeakRef {
    void OnTargetDestroyed(IWeakObject* object) override {
      object->AddRef();
      revived = object;
    }
    IWeakObject* revived = nullptr;
  } reviver;
  IThing* thing = MakeThing();
  ASSERT_TRUE(WeakSide(thing)->AddWeakRef(&reviver));
  thing->Release();
  ASSERT_NE(reviver.revived, nullptr);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(thing->GetRefCount(), 1);
  EXPECT_EQ(thing->Value(), 7);
  // The entry was dropped when it was told, so this Release does not call the reviver a second
  // time.
  reviver.revived->Release();  // no weak reference left: it dies now
  EXPECT_EQ(g_destroyed, 1);
}

// Telling goes on until the list is empty, so an entry added by a callback is still reached before
// the object is destroyed.
TEST_F(ObjectModelTest, Release_WeakReferenceRegisteredWhileTellingIsToldToo) {
  std::vector<std::string> log;
  RecordingRef late("late", &log);
  struct Registrar : IWeakRef {
    void OnTargetDestroyed(IWeakObject* object) override {
      log->push_back("registrar");
      object->AddWeakRef(late);
    }
    std::vector<std::string>* log;
    IWeakRef* late;
  } registrar;
  registrar.log = &log;
  registrar.late = &late;
  IThing* thing = MakeThing();
  ASSERT_TRUE(WeakSide(thing)->AddWeakRef(&registrar));
  thing->Release();
  EXPECT_EQ(log, (std::vector<std::string>{"registrar", "late"}));
  EXPECT_EQ(g_destroyed, 1);
}

// Counts how often its target's death reaches it.
struct CountingWeakRef : VellWeakRef<IThing> {
  void OnTargetDestroyed(IWeakObject* object) override {
    told++;
    // The base class must still hear of it, since that is what empties the reference; without this
    // call Get would return a dead object.
    VellWeakRef<IThing>::OnTargetDestroyed(object);
  }
  int told = 0;
};

// Setting the same target again adds no second entry, so its death is told once. The reference
// adds nothing to the count either, and the single Release destroys the object.
TEST_F(ObjectModelTest, WeakRef_SetTwiceToOneTargetIsRegisteredOnce) {
  CountingWeakRef ref;
  IThing* thing = MakeThing();
  ref.Set(thing);
  ref.Set(thing);
  EXPECT_EQ(ref.Get(), thing);
  EXPECT_EQ(thing->GetRefCount(), 1);  // not counted
  thing->Release();
  EXPECT_EQ(ref.told, 1);
  EXPECT_EQ(ref.Get(), nullptr);
}

TEST_F(ObjectModelTest, WeakRef_ClearedOrMovedIsNotToldByTheOldTarget) {
  CountingWeakRef ref;
  IThing* a = MakeThing();
  IThing* b = MakeThing();
  ref.Set(a);
  // Moving to b also removes the entry from a. Otherwise the death of a would reach ref and clear
  // a reference that now points to b.
  ref.Set(b);
  a->Release();
  EXPECT_EQ(ref.told, 0);
  EXPECT_EQ(ref.Get(), b);
  ref.Set(nullptr);
  b->Release();
  EXPECT_EQ(ref.told, 0);
}

// Lock returns a pointer with a reference of its own, which the caller must release. Copying and
// assigning give each weak reference its own entry in the target's list.
TEST_F(ObjectModelTest, WeakRef_LockCountsAndCopiesRegisterThemselves) {
  IThing* thing = MakeThing();
  VellWeakRef<IThing> ref(thing);
  {
    VellWeakRef<IThing> copy(ref);
    VellWeakRef<IThing> assigned;
    assigned = ref;
    IThing* locked = copy.Lock();
    ASSERT_EQ(locked, thing);
    EXPECT_EQ(thing->GetRefCount(), 2);
    locked->Release();
  }  // the copies unregister as they go
  // If the copies were still listed, this would call into objects that no longer exist.
  thing->Release();
  EXPECT_EQ(ref.Get(), nullptr);
  EXPECT_EQ(ref.Lock(), nullptr);
}

TEST_F(ObjectModelTest, WeakRef_TargetWithoutWeakObjectLeavesItEmpty) {
  // A hand-made engine object that answers no IWeakObject.
  struct Plain : IThing {
    const Ve::ClassDescriptor* GetClassDescriptor() override { return &Thing::Descriptor(); }
    // Refuses every interface and writes null, so a weak reference finds no list to register with.
    bool QueryInterface(const Ve::IID&, void** out, int) override {
      *out = nullptr;
      return false;
    }
    void AddRef() override { count++; }
    // Only counts down and destroys nothing, since the object lives on the test's stack.
    void Release() override { count--; }
    int32_t ReservedQuery() override { return 0; }
    int32_t GetRefCount() override { return count; }
    IRoot* GetRoot() override { return this; }
    void Destroy() override {}
    int Value() override { return 1; }
    int32_t count = 1;
  } plain;
  VellWeakRef<IThing> ref(&plain);
  EXPECT_EQ(ref.Get(), nullptr);
  // The failed attempt must leave the count as it was.
  EXPECT_EQ(plain.count, 1);
}

// When the target cannot store the entry, Set leaves the reference empty; if it kept the pointer,
// nobody would clear it when the object dies.
TEST_F(ObjectModelTest, WeakRef_NoMemoryForTheListLeavesItEmpty) {
  IThing* thing = MakeThing();
  vell::FailAllocationsWithTag("WeakRefSite/mRefs");
  CountingWeakRef ref;
  ref.Set(thing);
  EXPECT_EQ(ref.Get(), nullptr);  // never a target that does not list it
  vell::ClearAllocationFailures();
  thing->Release();
  EXPECT_EQ(ref.told, 0);
}

TEST_F(ObjectModelTest, Registry_FindsRegisteredClassesByClsid) {
  // The registry receives the descriptor, whose address stays valid because it is a static, and
  // the function that creates an instance.
  Ve::ClassList classes = {{&Thing::Descriptor(), VellCreateInstance<Thing>, 0}};
  EXPECT_TRUE(VeClasses->RegisterClasses(classes));
  EXPECT_TRUE(VeClasses->RegisterClasses(classes));  // again: kept once
  const Ve::ClassRegistration* found = VeClasses->FindClass(Ve::Clsid{"objecttest", "Thing"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->descriptor, &Thing::Descriptor());
  // Both parts of the class id have to match; the same name under another first part is not found.
  EXPECT_EQ(VeClasses->FindClass(Ve::Clsid{"other", "Thing"}), nullptr);
  void* out = nullptr;
  // Creating through the registered function follows the same rules as a direct call: one
  // reference, released on the next line.
  ASSERT_TRUE(found->create(kThingIid, &out));
  static_cast<IRoot*>(out)->Release();
}

}  // namespace
