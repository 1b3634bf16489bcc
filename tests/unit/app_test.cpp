// The web module TWM: its action table.

#include "app/uwm.h"
#include "test_support.h"

TEST(TWM, action_table_in_order_with_defaults) {
  app::TWM module;
  const auto& actions = module.actions();
  ASSERT_EQ(actions.size(), 3u);
  const char* const names[] = {"getmemo", "setmemo", "balancete"};
  const char* const paths[] = {"/getmemo", "/setmemo", "/balancete"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(actions[i].name, names[i]);
    EXPECT_EQ(actions[i].path_info, paths[i]);
    EXPECT_TRUE(actions[i].enabled);
    EXPECT_EQ(actions[i].method_type, cgi::MethodType::any);
    EXPECT_TRUE(static_cast<bool>(actions[i].on_action));
  }
}
