#include "base/owned.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// What was given back, in order.
std::vector<const void*> g_given_back;

// Like many C release functions: a status nobody reads, and noexcept.
int give_back(int* p) noexcept {
  g_given_back.push_back(p);
  return 0;
}

// Like a handle typedef'd as void*.
void give_back_handle(void* p) { g_given_back.push_back(p); }

using OwnedInt = base::Owned<int, give_back>;

class OwnedTest : public ::testing::Test {
 protected:
  void SetUp() override { g_given_back.clear(); }
  int a = 1, b = 2;
};

TEST_F(OwnedTest, EachObjectIsGivenBackOnceWhenItsLastOwnerGoes) {
  {
    OwnedInt first(&a);
    OwnedInt moved(std::move(first));
    OwnedInt second(&b);
    second = std::move(moved);  // b goes at once; a lives on in `second`
    EXPECT_EQ(g_given_back, (std::vector<const void*>{&b}));
  }
  EXPECT_EQ(g_given_back, (std::vector<const void*>{&b, &a}));
}

TEST_F(OwnedTest, ReleaseHandsTheObjectOnAndNullIsNeverGivenBack) {
  {
    OwnedInt owner(&a);
    EXPECT_EQ(owner.release(), &a);
    EXPECT_FALSE(owner);
    OwnedInt empty;
    OwnedInt from_null(nullptr);
    from_null.reset();
    empty = std::move(from_null);
  }
  EXPECT_TRUE(g_given_back.empty());
}

TEST_F(OwnedTest, VoidHandlesAndLambdaReleasersGiveBackWhatTheyHold) {
  {
    base::Owned<void, give_back_handle> handle(&a);
    base::Owned<int, [](int* p) { g_given_back.push_back(p); }> by_lambda(&b);
  }
  EXPECT_EQ(g_given_back, (std::vector<const void*>{&b, &a}));
}

}  // namespace
