#pragma once

// The bodies of the page commands that belong to the pet: the bridge decodes the arguments and
// calls these. Each answers with the JSON text of its result (records in declaration order) or
// fails with the Chinese text that the page shows.
//
// Threads: any thread (the bridge runs them on the main thread). Each takes the AppState lock
// briefly, never another lock, and sends its events after releasing it. Those that change the
// pet answer with the save to wait for: the answer says the change is kept, so it is given once
// the change is on disk, while the thread goes on with other work.

#include "petcore/pet_record.h"
#include "platform/app_handle.h"
#include "support/file_saver.h"
#include "support/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::petcore::commands {

// "get_state": the pet view. No event.
Result<std::string> get_state(AppState&);

// "set_pet_name": names the pet (first 12 characters, trimmed; blank keeps the name), sends
// "pet-state" and answers the view.
Result<AnswerAfterSave> set_pet_name(const AppHandle&, std::string_view name);

// "record_interaction": a touch or a chat of this kind; answers the view with its one-shot fields.
// No event: the caller shows the answer.
Result<AnswerAfterSave> record_interaction(AppState&, std::string_view kind);

// "get_growth_detail": token counters, achievement rows and per-agent rows.
Result<std::string> get_growth_detail(AppState&);

// "feed_pet": fails with "橡果不够啦" when the wallet is short; otherwise sends "pet-state", the
// pet's thank-you line and the "hug_leaf" act, in this order.
Result<AnswerAfterSave> feed_pet(const AppHandle&, std::uint32_t cost, float mood_up,
    float energy_up, float bond_up, std::string_view label);

// "buy_outfit": fails with "橡果不够啦"; an outfit already owned costs nothing. Sends "pet-state".
Result<AnswerAfterSave> buy_outfit(const AppHandle&, std::string_view id, std::uint32_t cost);

// "equip_outfit": the empty id takes the outfit off; an id not owned changes nothing. Sends
// "pet-state".
Result<AnswerAfterSave> equip_outfit(const AppHandle&, std::string_view id);

// "get_owned_outfits": the outfit ids in purchase order.
Result<std::string> get_owned_outfits(AppState&);

// "get_milestones": the story, oldest first, as objects {ts, kind, text}.
Result<std::string> get_milestones(AppState&);

// "get_identity_profile": the identity card.
Result<std::string> get_identity_profile(AppState&);

// "update_owner_profile": fails with "生日格式不正确" or "生日不能晚于今天" and then stores
// nothing. No event.
Result<AnswerAfterSave> update_owner_profile(AppState&, std::string_view owner_name,
    std::string_view owner_call, std::string_view owner_birthday);

}
