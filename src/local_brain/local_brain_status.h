#pragma once

// What the local model server's place in the brain list depends on.

namespace qm::local_brain {

struct LocalBrainStatus {
    bool installed { false };
    bool running { false };
    bool downloading { false };
    // This build can download what is missing (it was configured with the files' digests).
    bool downloadable { true };
};

}
