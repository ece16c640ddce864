// The notification plugin against a stand-in notification service on the test's session bus.
#include <gtest/gtest.h>

#include "shell/plugins/notification.hpp"
#include "support/notification_service.hpp"

using homvale::testing::NotificationService;

namespace {

TEST(Notification, ReachesTheSessionServiceWithTitleAndBody) {
    NotificationService service;
    auto st = homvale::shell::send_notification({"La synchronisation a repris", "Le drive est de nouveau à jour."});
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(service.wait_for(1));
    auto n = service.notices().at(0);
    EXPECT_EQ(n.app_name, "Homvale");
    EXPECT_EQ(n.title, "La synchronisation a repris");
    EXPECT_EQ(n.body, "Le drive est de nouveau à jour.");
}

TEST(Notification, BodyIsPlainTextEvenForAServerThatReadsMarkup) {
    struct Case {
        std::vector<std::string> caps;
        std::string sent;
        std::string received;
    } cases[] = {
        {{"body"}, "sous « a <b> & c.txt »", "sous « a <b> & c.txt »"},
        {{"body", "body-markup"}, "sous « a <b> & c.txt »", "sous « a &lt;b&gt; &amp; c.txt »"},
    };
    for (const auto& c : cases) {
        NotificationService service(c.caps);
        auto st = homvale::shell::send_notification({"Conflit", c.sent});
        ASSERT_TRUE(st.ok()) << st.error().message();
        ASSERT_TRUE(service.wait_for(1));
        EXPECT_EQ(service.notices().at(0).body, c.received);
    }
}

}  // namespace
