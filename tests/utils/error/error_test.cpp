/*
 * Checks how errors carry their message, system error number and cause through wrapping and
 * copying. Two nested wraps of a path error are walked back through Cause() to the first one, and
 * a copy is read after the error it came from has been destroyed.
 */
#include "app/utils/error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quendril {
namespace {

TEST(ErrorTest, WrapKeepsTheCauseAndItsSystemErrorNumber) {
  const Error inner = PathError("open", "/data/cert.pem", ENOENT);
  EXPECT_EQ(inner.Message(), "open /data/cert.pem: no such file or directory");
  EXPECT_EQ(inner.Code(), ENOENT);
  EXPECT_EQ(inner.Cause(), nullptr);

  // The inner text appears here only because the caller joined it in; Wrap adds nothing to the
  // message it is given.
  const Error middle = Error::Wrap("cannot read certificate: " + inner.Message(), inner);
  const Error outer = Error::Wrap("install failed", middle);
  EXPECT_EQ(outer.Message(), "install failed") << "the wrapper's words are kept as given";
  EXPECT_EQ(outer.Code(), ENOENT) << "the number travels up the chain";
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(),
            "cannot read certificate: open /data/cert.pem: no such file or directory");
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Cause()->Message(), inner.Message());
  EXPECT_EQ(outer.Cause()->Cause()->Code(), ENOENT);
}

TEST(ErrorTest, WrapOfAnErrorWithoutNumberHasNone) {
  // A code of 0 stands for no system error number, so the wrapper reports 0 although it has a
  // cause.
  const Error outer = Error::Wrap("upload failed: boom", Error("boom"));
  EXPECT_EQ(outer.Code(), 0);
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "boom");
}

TEST(ErrorTest, CopiesShareTheCauseSafely) {
  // Declared outside the block so that it outlives outer, whose destruction at the closing brace
  // would expose a borrowed cause pointer.
  Error copy("placeholder");
  {
    const Error outer = Error::Wrap("outer", Error("inner", EACCES));
    copy = outer;
  }
  ASSERT_NE(copy.Cause(), nullptr) << "the cause outlives the error it was wrapped in";
  EXPECT_EQ(copy.Cause()->Message(), "inner");
  EXPECT_EQ(copy.Code(), EACCES);
}

TEST(ErrorTest, ErrnoTextIsInRunningTextForm) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
}

}  // namespace
}  // namespace quendril
