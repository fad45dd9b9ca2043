#include "shell/gobject_ptr.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace dhv::shell {
namespace {

guint refs(GObject* o) {
  return g_atomic_int_get(&o->ref_count);
}

// Every owner of an object holds one reference of its own and gives back exactly that one, however the owner
// was made: so a value copied into work for the main loop neither dies under the work nor outlives it.
TEST(GObjectPtr, EachOwnerHoldsAndReturnsExactlyOneReference) {
  GObjectPtr<GObject> first(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  GObject* raw = first.get();
  GObjectPtr<GObject> keeper = GObjectPtr<GObject>::ref(raw);  // so the count can be read to the end
  EXPECT_EQ(refs(raw), 2u);
  {
    GObjectPtr<GObject> copy = first;
    EXPECT_EQ(refs(raw), 3u);
    GObjectPtr<GObject> assigned;
    assigned = copy;
    EXPECT_EQ(refs(raw), 4u);
    GObjectPtr<GObject>& same = assigned;
    assigned = same;  // taking itself changes nothing
    EXPECT_EQ(refs(raw), 4u);
    GObjectPtr<GObject> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(refs(raw), 4u);
    std::function<void()> work = [held = moved] { EXPECT_TRUE(held); };
    EXPECT_EQ(refs(raw), 5u);
    work();
  }
  EXPECT_EQ(refs(raw), 2u);
  first.reset();
  EXPECT_FALSE(first);
  EXPECT_EQ(refs(raw), 1u);
  GObjectPtr<GObject> none = GObjectPtr<GObject>::ref(nullptr);
  GObjectPtr<GObject> none_copy = none;
  EXPECT_FALSE(none_copy);
}

}  // namespace
}  // namespace dhv::shell
