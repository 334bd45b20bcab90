// device.json, read by the strict reader: whatever it accepts, written again the way save_creds writes it
// and read back, gives the same three texts; and validation decides without failing on any of them.
#include "device_store.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto first = quillbay::parse_device_file(fuzz::text(data, size));
    if (!first)
        return 0;
    std::string again = quillbay::serialize_creds({ first->base, first->device, first->secret });
    auto second = quillbay::parse_device_file(again);
    fuzz::check(second.has_value(), "an accepted file, written again, is accepted", again);
    fuzz::check(
        second->base == first->base && second->device == first->device && second->secret == first->secret,
        "an accepted file, written again, reads the same", again);
    if (auto creds = quillbay::validate_creds(first->base, first->device, first->secret)) {
        // A valid registration is written exactly as it was validated.
        auto third = quillbay::parse_device_file(quillbay::serialize_creds(*creds));
        fuzz::check(third && third->base == creds->base && third->device == creds->device
                && third->secret == creds->secret,
            "a validated registration survives the round trip");
    }
    return 0;
}
