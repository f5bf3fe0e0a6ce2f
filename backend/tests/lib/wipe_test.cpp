// The buffers a keystroke call passes through are overwritten before their memory goes back to the allocator.
// The check sits where the memory is released: this executable's operator delete looks, while a test watches,
// at each block it frees for the secret text.
#include "common/json.hpp"
#include "common/wipe.hpp"
#include "lib/commands.hpp"
#include "platform/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <malloc.h>
#include <string.h>

namespace {

// The Base64 of a keystroke burst, long enough that no unrelated block holds it by chance.
constexpr std::string_view secret = "c3VkbyBjYXQgL2V0Yy9zaGFkb3cgIyBrZXlzdHJva2Vz";

std::atomic<bool> watching{false};
std::atomic<int> freed_with_secret{0};

void inspect_before_free(void* block) noexcept {
    if (!block || !watching.load(std::memory_order_relaxed))
        return;
    const std::size_t size = malloc_usable_size(block);
    if (memmem(block, size, secret.data(), secret.size()))
        freed_with_secret.fetch_add(1, std::memory_order_relaxed);
}

// Counts the blocks freed while `release` runs that still held the secret.
template <class F> int blocks_freed_holding_the_secret(F&& release) {
    freed_with_secret = 0;
    watching = true;
    release();
    watching = false;
    return freed_with_secret.load();
}

class silent_responder final : public velto::platform::call_responder {
  public:
    void resolve(std::string) override {}
    void reject(std::string) override {}
};

std::string keystroke_args() {
    return std::string(R"({"dataBase64":")") + std::string(secret) + "\"}";
}

TEST(Wipe, ACallsArgumentTextIsZeroedWhenTheCallEnds) {
    auto call = std::make_unique<velto::platform::invoke_call>(
        "send_terminal_input", keystroke_args(),
        velto::platform::app_handle(std::make_shared<velto::platform::app_context>()),
        std::make_unique<silent_responder>());
    EXPECT_EQ(blocks_freed_holding_the_secret([&] { call.reset(); }), 0);
}

TEST(Wipe, AMovedAwayCallLeavesNoCharacterOfAShortArgumentBehind) {
    // Short enough to live inside the string object itself, where a move copies it and leaves the original.
    const std::string short_args = R"({"k":"QUJD"})";
    velto::platform::invoke_call first(
        "send_terminal_input", short_args,
        velto::platform::app_handle(std::make_shared<velto::platform::app_context>()),
        std::make_unique<silent_responder>());
    velto::platform::invoke_call second(std::move(first));
    EXPECT_EQ(second.args_json(), short_args);
    const std::string& left = first.args_json();
    EXPECT_TRUE(left.empty());
    const std::string_view buffer(left.data(), left.capacity());
    EXPECT_EQ(buffer.find_first_not_of('\0'), std::string_view::npos) << "left behind: " << buffer;
}

TEST(Wipe, TheParsedArgumentsAreZeroedWhenTheyAreDropped) {
    auto args = std::make_unique<velto::command_args>("send_terminal_input", keystroke_args());
    auto data = args->string("dataBase64");
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, secret);
    velto::wipe_string(*data);
    EXPECT_EQ(blocks_freed_holding_the_secret([&] { args.reset(); }), 0);
}

TEST(Wipe, WipeStringsZeroesEveryStringAtAnyDepthAndKeepsTheShape) {
    auto doc = velto::json::parse(R"({"a":["x",{"b":"y"}],"c":1,"d":"z"})");
    ASSERT_TRUE(doc);
    doc->wipe_strings();
    const auto& members = doc->as_object();
    ASSERT_EQ(members.size(), 3u);
    for (const auto& m : members)
        EXPECT_TRUE(m.key.empty());
    ASSERT_TRUE(members[0].value.is_array());
    EXPECT_EQ(members[0].value.as_array()[0], velto::json::value(""));
    EXPECT_EQ(members[0].value.as_array()[1].as_object()[0].value, velto::json::value(""));
    EXPECT_EQ(members[1].value, velto::json::value(1));
    EXPECT_EQ(members[2].value, velto::json::value(""));
}

TEST(Wipe, WipeStringZeroesTheWholeBufferOfLongAndShortTexts) {
    // A long text on the heap with spare room, and a short one held inside the string object.
    for (std::string text : {std::string(secret), std::string("short")}) {
        if (text.size() > 15)
            text.reserve(text.size() + 40);
        const char* storage = text.data();
        const std::size_t capacity = text.capacity();
        velto::wipe_string(text);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(text.data(), storage) << "the same buffer is kept, not replaced";
        const std::string_view buffer(storage, capacity);
        EXPECT_EQ(buffer.find_first_not_of('\0'), std::string_view::npos);
    }
}

} // namespace

// Every C++ allocation of this executable goes through these, so that freed blocks can be looked at. They
// keep to malloc and free, as the library's own do.
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* block) noexcept {
    inspect_before_free(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    ::operator delete(block);
}
void operator delete[](void* block) noexcept {
    ::operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    ::operator delete(block);
}
