#pragma once

// The local model server as a process (support/process.h's Child): started in a session of its
// own, with /dev/null as its standard streams and no other descriptor, so that it may outlive the
// pet without holding any of the pet's sockets (the MCP port) or its terminal. The program never
// stops the server it started.
//
// Thread rules: everything here blocks briefly or for its deadline; call it on the blocking pool.
// The Child is used under its owner's lock.

#include "support/process.h"
#include "support/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qm::local_brain {

// Starts the server: `program` by its full path with `arguments`, in `working_folder`, in a
// session of its own with its output discarded, left running when its Child is dropped. The
// error names the program and the system's reason.
Result<Child> start_model_server(const std::filesystem::path& program,
    const std::vector<std::string>& arguments, const std::filesystem::path& working_folder);

// GET with a deadline for the whole exchange: true for a 2xx answer, whatever its body.
bool health_check(const std::string& url, std::chrono::milliseconds deadline);

// Stops this user's processes whose executable is `server_program` and whose command line names a
// file called `model_file_name`: SIGTERM, and SIGKILL for those still running after `grace`.
// Nothing else is ever signalled. Returns how many were stopped.
int stop_servers_of_model(const std::filesystem::path& server_program,
    std::string_view model_file_name, std::chrono::milliseconds grace);

}
