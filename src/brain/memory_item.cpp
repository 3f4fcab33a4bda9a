/*
 * Converts the memory list to and from the JSON array stored in memories.json. serialize_memories
 * writes each item with its keys in the order content, ts, category. parse_memories checks the
 * whole document and returns the first fault it meets, so a file is either read completely or not
 * at all.
 */
#include "brain/memory_item.h"

#include "support/json.h"

namespace qm::brain {

using json::Ordered;

std::string serialize_memories(const std::vector<MemoryItem>& memories)
{
    Ordered array = Ordered::array();
    for (auto& memory : memories) {
        Ordered object = Ordered::object();
        object["content"] = memory.content;
        object["ts"] = memory.ts;
        object["category"] = memory.category;
        array.push_back(std::move(object));
    }
    return json::write_pretty(array);
}

Result<std::vector<MemoryItem>> parse_memories(std::string_view text)
{
    auto document = TRY(json::parse(text));
    json::Decoder decoder(document);
    auto& root = document.root();
    TRY(decoder.expect_array(root, ""));
    std::vector<MemoryItem> memories;
    memories.reserve(root.size());
    // Keys other than these three are ignored, and an empty array gives an empty list.
    for (std::size_t index = 0; index < root.size(); ++index) {
        auto& element = root[index];
        auto pointer = json::child_pointer("", index);
        TRY(decoder.expect_object(element, pointer));
        // A missing key becomes an error located at this element's pointer and naming the key.
        auto required = [&](std::string_view key) -> Result<const Ordered*> {
            auto found = element.find(std::string(key));
            if (found == element.end())
                return decoder.at(element, pointer, "missing \"" + std::string(key) + "\"");
            return &*found;
        };
        MemoryItem memory;
        memory.content = TRY(
            decoder.string(*TRY(required("content")), json::child_pointer(pointer, "content")));
        memory.ts = TRY(decoder.u64(*TRY(required("ts")), json::child_pointer(pointer, "ts")));
        // category may be absent, but when present it must be a string, or the whole file is
        // refused.
        if (auto found = element.find("category"); found != element.end())
            memory.category = TRY(decoder.string(*found, json::child_pointer(pointer, "category")));
        memories.push_back(std::move(memory));
    }
    return memories;
}

}
