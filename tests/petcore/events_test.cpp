/*
 * Checks how the PBP command builders serialise and how events reach HeadlessShell. Command JSON
 * has sorted keys and writes null for each field not given. Only the program's own speech is
 * marked local. say_line and emit_event record each event once, in call order.
 */
#include "platform/events.h"
#include "platform/headless/headless_shell.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

TEST(PetCommand, the_programs_own_line_is_local_and_an_agents_never_is)
{
    EXPECT_EQ(json::write_compact(pbp::say("hi", "happy", Speaker::Program)),
        R"({"emotion":"happy","local":true,"text":"hi","type":"say"})");
    // An agent's say carries no local key at all, rather than local:false.
    EXPECT_EQ(json::write_compact(pbp::say("hi", std::nullopt, Speaker::Agent)),
        R"({"emotion":null,"text":"hi","type":"say"})");
}

TEST(PetCommand, every_type_carries_its_fields_with_nulls_for_what_was_not_given)
{
    EXPECT_EQ(json::write_compact(pbp::emote("sad", 0.5)),
        R"({"emotion":"sad","intensity":0.5,"type":"emote"})");
    EXPECT_EQ(json::write_compact(pbp::act("wave")), R"({"action":"wave","type":"act"})");
    EXPECT_EQ(json::write_compact(pbp::notify("Build", std::nullopt, "info")),
        R"({"body":null,"level":"info","title":"Build","type":"notify"})");
    EXPECT_EQ(json::write_compact(
                  pbp::task_progress("t1", std::nullopt, "started", std::nullopt, "step 1")),
        R"({"detail":"step 1","progress":null,"status":"started","task_id":"t1","title":null,"type":"task_progress"})");
}

TEST(Events, are_serialised_once_and_sent_in_order)
{
    headless::HeadlessShell shell;
    say_line(shell, "早呀", "excited");
    emit_event(shell, events::usage_changed, json::Sorted(nullptr));
    emit_event(shell, events::chat_delta, json::Sorted("半句"));
    // say_line produces a pbp-command event that holds the same say JSON, with local:true.
    auto sent = shell.events();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].name, "pbp-command");
    EXPECT_EQ(sent[0].payload, R"({"emotion":"excited","local":true,"text":"早呀","type":"say"})");
    EXPECT_EQ(sent[1].name, "usage-changed");
    EXPECT_EQ(sent[1].payload, "null");
    EXPECT_EQ(sent[2].payload, R"("半句")");
}

}
}
