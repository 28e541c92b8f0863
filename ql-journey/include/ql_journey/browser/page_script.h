#pragma once
// The two ways into an open page: one DevTools command on the page's session, and JavaScript
// run in the page with its value returned as JSON. Every failure here is of kind error.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ql_journey/run/control.h"
#include "ql_journey/browser/page.h"

namespace ql_journey {

// These take the page by reference: await them while the page is alive.

// The answer's "result", or "browser: {}" with the DevTools error's text.
asio::awaitable<OpResult<nlohmann::json>> page_command(const Page& page, std::string method,
                                                       nlohmann::json params);

// Commands sent at once, in order, that the page answers only once it draws a frame (pointer
// input, screenshots, role queries of the accessibility tree). A page that opened another is
// behind it, and a page in the background draws none: such a page is brought to the front
// first, in the same batch. The answer of the last command, or the first failure as
// page_command words it.
asio::awaitable<OpResult<nlohmann::json>> drawn_page_commands(
    const Page& page, std::vector<std::pair<std::string, nlohmann::json>> commands);

// "Runtime.evaluate" by value, promises awaited; a thrown exception is "page script: {}".
asio::awaitable<OpResult<nlohmann::json>> evaluate(const Page& page, std::string expression);

// "Runtime.callFunctionOn" with `object_id` as this and each argument as {"value": v}.
asio::awaitable<OpResult<nlohmann::json>> call_function_on(const Page& page, std::string object_id,
                                                           std::string function_declaration,
                                                           std::vector<nlohmann::json> arguments);

// One "Input.insertText", and in the same write a call as call_function_on makes, which the
// page may run before the text arrives: the function waits for it itself. The call's value.
asio::awaitable<OpResult<nlohmann::json>> insert_text_and_call(const Page& page, std::string text,
                                                               std::string object_id,
                                                               std::string function_declaration,
                                                               std::vector<nlohmann::json> arguments);

// location.href; the empty text when that is not a string.
asio::awaitable<OpResult<std::string>> page_url(const Page& page);

// Every document of a page gets, before any script of its own runs, a watch of the presses
// that reach it, in a world of ours the page cannot see: its listeners run before the page's,
// which may stop the press from going further. The world's name, the watch's name in it, the
// function that sets one up on a window (window, late) and the script each document runs.
std::string_view press_watch_world();
std::string_view press_watch_key();
std::string_view press_watch_installer();
const std::string& press_watch_script();

// The first line of an exception's description (else its "text", else "exception").
std::string page_exception_text(const nlohmann::json& details);

// The value of a "Runtime.evaluate" or "Runtime.callFunctionOn" answer, or the page-script
// error it carries.
OpResult<nlohmann::json> script_answer_value(const nlohmann::json& answer);

}  // namespace ql_journey
