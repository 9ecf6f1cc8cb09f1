// The API over a scripted runtime whose every answer is hostile markup, with
// the real chat page: the browser test shows that the page renders such an
// answer as text. Prints its port, then serves until standard input closes.

#include "scripted_server.hpp"

#include <iostream>
#include <string>

int main()
{
    cv_api::testing::Script script{
        .pieces = {"Answers are **Markdown**, and markup in them is only text:\n\n",
                   "- an image: <img src=x onerror=\"window.pwned = 'img'\">\n",
                   "- a script: <script>window.pwned = 'script'</script>\n",
                   "- links: [press here](javascript:window.pwned='link') or ",
                   "<a href=\"javascript:window.pwned='anchor'\">this</a>\n\n",
                   "![pixel](http://192.0.2.1/pixel.png)\n\n",
                   "```sh\necho copied\n```\n\n| left | right |\n|------|-------|\n| 1 | 2 |\n"},
        .usage = {.prompt_tokens = 12, .cached_tokens = 3, .completion_tokens = 7},
    };
    cv_api::testing::ScriptedServer server(std::move(script));
    std::cout << server.port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
}
