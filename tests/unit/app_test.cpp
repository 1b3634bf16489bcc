// The program's web module (app::Actions): its action table.

#include "app/actions.h"
#include "test_support.h"

TEST(Actions, action_table_in_order) {
  const host::Drives drives;
  const memo::AllowedDirectories any;
  app::Actions module(drives, any);
  const auto& actions = module.actions();
  // The count is asserted rather than expected, so a short table ends the test before the loop
  // below reads past its end.
  ASSERT_EQ(actions.size(), 3u);
  const char* const names[] = {"getmemo", "setmemo", "balancete"};
  const char* const paths[] = {"/getmemo", "/setmemo", "/balancete"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(actions[i].name, names[i]);
    EXPECT_EQ(actions[i].path_info, paths[i]);
    // Each handler must convert to true, that is, be set.
    EXPECT_TRUE(static_cast<bool>(actions[i].on_action));
  }
}
