#include <gtest/gtest.h>

#include "platform/engine/devtools_pipe.hpp"

TEST(DevtoolsFraming, Placeholder) {
  SUCCEED();
}
