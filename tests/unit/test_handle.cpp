#include <gtest/gtest.h>

#include "core/handle.hpp"

namespace {
int released = 0;
void release_int(int* p) {
    ++released;
    delete p;
}
using IntHandle = quillfen::handle<int, release_int>;
}  // namespace

TEST(Handle, ReleasesOnceWhateverPathTheOwnerTakes) {
    released = 0;
    {
        IntHandle a(new int(1));
        IntHandle b(std::move(a));       // the moved-from handle owns nothing
        EXPECT_FALSE(a);
        IntHandle c;
        c = std::move(b);                // assignment takes over, releases nothing
        EXPECT_EQ(released, 0);
        *c.out() = new int(2);           // filling an out-parameter drops the old value
        EXPECT_EQ(released, 1);
        c = IntHandle(new int(3));       // replacing releases the held value
        EXPECT_EQ(released, 2);
        delete c.release();              // a released pointer is the caller's
    }
    EXPECT_EQ(released, 2);
}
