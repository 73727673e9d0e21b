// The model registry file beside the ComfyUI assets. Loading never fails because of the file, and
// the file names of a ComfyUI installation are matched against the patterns it brings.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/comfyui/wan22_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    const QString path = fuzz::write_input(QStringLiteral("registry.json"), fuzz::bytes_of(data, size));
    const Wan22Registry registry = load_registry(path);
    const QString names[] = {QStringLiteral("wan2.2_i2v_high_noise_14B_Q3_K_S.gguf"),
                             QStringLiteral("umt5_xxl_fp8_e4m3fn_scaled.safetensors"), QString(),
                             QString(200, u'a') + QStringLiteral(".gguf")};
    for (const ModelProfile &model : registry.models) {
        for (const auto *list : {&model.model_requirements, &model.dependencies}) {
            for (const ResourceRequirement &requirement : *list) {
                for (const QString &name : names)
                    filename_matches(requirement, name);
                for (const QString &pattern : requirement.filenames)
                    filename_matches(requirement, pattern);
            }
        }
    }
    return 0;
}
