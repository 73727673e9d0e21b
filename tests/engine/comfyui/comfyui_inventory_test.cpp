/*
 * Runs the ComfyUI resource scan against small installations built in temporary folders and pins
 * down its results, including exact texts, counts and percentages. Fixture tests start from a
 * complete tree, change it where needed, then check two levels of the result: the resources
 * discovered on disk and the verdict on each requirement of a model. Further tests cover
 * checksums, the time format, the report lines and the slot that admits one resource operation at
 * a time. The last test joins both halves by running a scan through the shared slot.
 */
#include "quorrin/engine/comfyui/comfyui_inventory.h"
#include "quorrin/engine/comfyui/resource_operations.h"

#include "support/comfyui_tree.h"
#include "support/temp_install.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

const QString PREFERRED = QString::fromLatin1(DEFAULT_WAN22_MODEL_ID);
// Points at no file, so a scan does not depend on a registry present on the test machine. Scans
// given this path still know three models, so model definitions do not all come from that file.
const QString NO_REGISTRY_FILE = u"/nonexistent/wan22-model-registry.json"_s;

std::string str(const QString &s)
{
    return s.toStdString();
}

// GoogleTest builds a new fixture object for each test, so the tree is fresh and changes made by
// one test cannot reach another.
class Inventory : public ::testing::Test {
protected:
    void SetUp() override { root = make_complete_comfyui_tree(dir.path()); }

    QString at(const QString &relative) const { return QDir(root).filePath(relative); }

    // Fills in the model list and registry path where the caller left them unset, which by default
    // narrows the result to one model at index 0. A test about an unset model list has to call
    // scan_comfyui itself.
    InventoryResult scan(ScanOptions options = {})
    {
        if (!options.model_ids)
            options.model_ids = QStringList{PREFERRED};
        if (!options.registry_path)
            options.registry_path = NO_REGISTRY_FILE;
        return scan_comfyui(root, options);
    }

    // Returns a reference into result, so pass a result that outlives it; one taken from a
    // temporary would dangle. An unknown id throws, which fails the test instead of letting it
    // check the wrong entry.
    static const ResourceAssessment &requirement(const InventoryResult &result, const QString &id)
    {
        for (const ResourceAssessment &a : result.models.at(0).resources) {
            if (a.resource_id == id)
                return a;
        }
        throw std::runtime_error("no requirement " + str(id));
    }

    // Deletes its folder, with the tree inside, when the fixture is destroyed.
    QTemporaryDir dir;
    // Read by both at() and scan(), so assigning it moves both to another tree.
    QString root;
};

} // namespace

TEST_F(Inventory, CompleteTreeIsInstalledWithProgressInOrder)
{
    std::vector<std::pair<int, QString>> reports;
    const InventoryResult result = scan({.progress = [&](int p, const QString &t) { reports.emplace_back(p, t); }});

    // The whole sequence is compared, so order, wording and percentages all count. The seven
    // categories share the range from 10 up to 50, where matching starts.
    const std::vector<std::pair<int, QString>> expected{{5, u"Discovering ComfyUI folders"_s},
                                                        {10, u"Scanning diffusion_models"_s},
                                                        {16, u"Scanning vae"_s},
                                                        {22, u"Scanning text_encoders"_s},
                                                        {27, u"Scanning clip_vision"_s},
                                                        {33, u"Scanning loras"_s},
                                                        {39, u"Scanning upscale_models"_s},
                                                        {45, u"Scanning custom_nodes"_s},
                                                        {50, u"Matching WAN 2.2 models"_s},
                                                        {95, u"Building download plan"_s},
                                                        {100, u"Scan complete"_s}};
    EXPECT_EQ(reports, expected);

    EXPECT_EQ(result.root, QDir::toNativeSeparators(QFileInfo(root).canonicalFilePath()));
    EXPECT_EQ(result.resources.size(), 7u); // four model files, three node folders
    ASSERT_EQ(result.models.size(), 1u);
    EXPECT_EQ(result.models[0].state, u"Installed"_s);
    EXPECT_EQ(result.models[0].resources.size(), 7u);
    for (const ResourceAssessment &a : result.models[0].resources)
        EXPECT_EQ(a.state, u"Found"_s) << str(a.resource_id);
    EXPECT_TRUE(result.warnings.isEmpty());
    // The verdict lives in the model's assessments: discovered entries stay Unknown even though
    // the requirements above are Found. No digest is expected because the checksum option was not
    // set.
    for (const DiscoveredResource &r : result.resources) {
        EXPECT_EQ(r.state, u"Unknown"_s) << str(r.path);
        EXPECT_TRUE(r.sha256.isEmpty());
    }

    const ordered_json value = result.to_settings_value();
    // ordered_json keeps insertion order, so this checks the order of the keys as well as their
    // names.
    std::vector<std::string> keys;
    for (const auto &item : value.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"root", "scanned_at", "resources", "models", "warnings"}));
    EXPECT_EQ(value["models"][0]["model_id"], str(PREFERRED));
    EXPECT_EQ(value["models"][0]["state"], "Installed");
    EXPECT_EQ(value["resources"][0].size(), 5u);
    // The fraction is optional because a time that falls on a whole second is written without one;
    // demanding it would make the test fail now and then.
    EXPECT_TRUE(QRegularExpression(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00$"_s)
                    .match(result.scanned_at)
                    .hasMatch())
        << str(result.scanned_at);
}

// What one damaged, missing or moved file does to its requirement and to the model.
TEST_F(Inventory, DamagedMissingAndMovedFiles)
{
    // One row of the table. The removal comes before the write, so a row that sets both moves a
    // file or folder to a new place.
    struct Case {
        const char *name;
        const char *remove;      // relative path removed first, or null
        const char *write;       // relative path written (a folder when bytes is null), or null
        QByteArray bytes;        // written to `write`
        const char *requirement; // requirement id looked at
        const char *state;
        const char *message_part; // part of the requirement's message; "" for none
        const char *model_state;
    };
    const char *const VAE = "models/vae/wan_2.1_vae.safetensors";
    const char *const HIGH = "models/diffusion_models/Wan2.2-I2V-A14B-HighNoise-Q3_K_S-005.gguf";
    // A safetensors file starts with its header length as a 64-bit little-endian number. Eight
    // 0xff bytes give 2^64 - 1; adding the 8 bytes of the prefix in 64 bits wraps to 7, so a plain
    // sum compared with the file size of 10 would let this file pass.
    QByteArray huge_length(8, '\xff');
    // Length 4 in little-endian, followed by exactly four bytes: the length fits the file, so the
    // check gets as far as parsing the header and fails there.
    QByteArray not_json(8, '\0');
    not_json[0] = 4;
    not_json += "oops";
    QByteArray bad_offsets = safetensors_bytes();
    // Both replacements keep the byte count, so the length prefix still fits: an offset pair
    // [0,64] becomes [9,-1]. QByteArray::replace does nothing when the text is not found, so the
    // patterns must match the spelling that safetensors_bytes produces.
    bad_offsets.replace("\"data_offsets\":[0,", "\"data_offsets\":[9,");
    bad_offsets.replace(",64]}", ",-1]}");
    // The unknown-version row gives its literal an explicit size of 8 because it contains NUL
    // bytes, where the constructor without a size would stop. A damaged file makes the model
    // Incomplete, while an absent node package makes it Missing.
    const Case cases[] = {
        {"zero bytes", nullptr, VAE, QByteArray(), "vae", "Incomplete", "File is zero bytes.", "Incomplete"},
        {"truncated safetensors", nullptr, VAE, truncated_safetensors_bytes(), "vae", "Invalid",
         "wan_2.1_vae.safetensors is damaged or incomplete: the tensor data runs past the end of the file",
         "Incomplete"},
        {"safetensors header length past the end", nullptr, VAE, huge_length + "{}", "vae", "Invalid", "header length",
         "Incomplete"},
        {"safetensors header not JSON", nullptr, VAE, not_json, "vae", "Invalid", "not a JSON object", "Incomplete"},
        {"safetensors offsets not numbers", nullptr, VAE, bad_offsets, "vae", "Invalid",
         "tensor w has no valid data offsets", "Incomplete"},
        {"gguf with a wrong magic", nullptr, HIGH, QByteArray("GGUX") + gguf_bytes().mid(4), "high", "Invalid",
         "Wan2.2-I2V-A14B-HighNoise-Q3_K_S-005.gguf is damaged or incomplete: the GGUF magic is missing", "Incomplete"},
        {"gguf with an unknown version", nullptr, HIGH, QByteArray("GGUF\x09\0\0\0", 8) + "xx", "high", "Invalid",
         "GGUF version 9 is not known", "Incomplete"},
        {"node package missing", "custom_nodes/ComfyUI-GGUF", nullptr, QByteArray(),
         "UnetLoaderGGUF \u2014 ComfyUI-GGUF", "Download required", "No matching installed resource.", "Missing"},
        {"node package under a decorated name", "custom_nodes/ComfyUI-GGUF", "custom_nodes/comfyui-gguf-main",
         QByteArray(), "UnetLoaderGGUF \u2014 ComfyUI-GGUF", "Found", "", "Installed"},
        {"diffusion model under models/unet", HIGH, "models/unet/Wan2.2-I2V-A14B-HighNoise-Q3_K_S-005.gguf",
         gguf_bytes(), "high", "Found", "", "Installed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own tree so that damage does not add up from row to row. root must be
        // pointed at it, since at() and scan() work from root.
        QTemporaryDir case_dir;
        root = make_complete_comfyui_tree(case_dir.path());
        if (c.remove) {
            const QString path = at(QString::fromLatin1(c.remove));
            // QFile::remove does not delete folders, so a node package needs the recursive call.
            QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path);
        }
        if (c.write) {
            const QString path = at(QString::fromUtf8(c.write));
            // The path decides between folder and file, not the bytes: the zero-byte row also
            // carries a null array, yet needs an empty file.
            if (QByteArrayView(c.write).startsWith("custom_nodes"))
                QDir().mkpath(path);
            else
                write_file(path, c.bytes);
        }
        const InventoryResult result = scan();
        const ResourceAssessment &a = requirement(result, QString::fromUtf8(c.requirement));
        EXPECT_EQ(str(a.state), c.state);
        // An empty message_part demands an empty message. It cannot go through contains(), which
        // is true for an empty string and would check nothing.
        if (*c.message_part)
            EXPECT_TRUE(a.message.contains(QString::fromUtf8(c.message_part))) << str(a.message);
        else
            EXPECT_TRUE(a.message.isEmpty()) << str(a.message);
        EXPECT_EQ(str(result.models[0].state), c.model_state);
        // The string_view makes this compare text; == on two const char pointers would compare
        // addresses.
        if (std::string_view(c.state) == "Invalid") {
            EXPECT_FALSE(a.actual_path.isEmpty());
            // Guards the index below. A failure here leaves the whole test, so later rows do not
            // run.
            ASSERT_EQ(result.warnings.size(), 1);
            EXPECT_TRUE(result.warnings[0].startsWith(u"Invalid model file "_s + a.actual_path + u": "_s))
                << str(result.warnings[0]);
        }
    }
}

TEST_F(Inventory, RegisteredExactSizeMustMatch)
{
    // A registry file whose model names the VAE with its exact size.
    const qint64 vae_size = QFileInfo(at(u"models/vae/wan_2.1_vae.safetensors"_s)).size();
    // Writes a registry with one model and one requirement and returns its path. The size is part
    // of the file name, so the two calls do not overwrite each other. Lists are built with array()
    // because nlohmann turns a braced list into an object when all its items are pairs starting
    // with a string.
    const auto registry_with_size = [&](qint64 size) {
        const QString path = dir.filePath(u"registry-%1.json"_s.arg(size));
        ordered_json doc{{"schema_version", 1}, {"workflow_profiles", ordered_json::array()}};
        ordered_json req{{"id", "vae"},
                         {"category", "vae"},
                         {"filenames", ordered_json::array({"wan_2.1_vae.safetensors"})},
                         {"size_bytes", size}};
        doc["models"] =
            ordered_json::array({ordered_json{{"id", "sized"}, {"model_requirements", ordered_json::array({req})}}});
        write_file(path, QByteArray::fromStdString(doc.dump()));
        return path;
    };
    const InventoryResult same =
        scan({.model_ids = QStringList{u"sized"_s}, .registry_path = registry_with_size(vae_size)});
    EXPECT_EQ(same.models.at(0).state, u"Installed"_s);

    // The same intact file against a registered size one byte larger: the mismatch alone must make
    // it Invalid.
    const InventoryResult other =
        scan({.model_ids = QStringList{u"sized"_s}, .registry_path = registry_with_size(vae_size + 1)});
    const ResourceAssessment &a = other.models.at(0).resources.at(0);
    EXPECT_EQ(a.state, u"Invalid"_s);
    EXPECT_EQ(a.message, u"wan_2.1_vae.safetensors has %1 bytes; the registered size is %2 bytes."_s.arg(vae_size).arg(
                             vae_size + 1));
    EXPECT_EQ(other.models.at(0).state, u"Incomplete"_s);
}

TEST_F(Inventory, RootIsCheckedBeforeAnything)
{
    // root stays an existing folder but loses its models directory, as the last row needs. The
    // renamed folder gives the third row a path that exists but is a file.
    QDir(root).rename(u"models"_s, u"not-models"_s);
    const struct {
        QString root;
        const char *message;
    } cases[] = {
        {QString(), "Configured ComfyUI root folder was not found."},
        {dir.filePath(u"absent"_s), "Configured ComfyUI root folder was not found."},
        {at(u"not-models/vae/wan_2.1_vae.safetensors"_s), "Configured ComfyUI root folder was not found."},
        {root, "The selected folder does not contain a ComfyUI models directory."},
    };
    for (const auto &c : cases) {
        int reports = 0;
        try {
            scan_comfyui(c.root, {.progress = [&](int, const QString &) { ++reports; }});
            ADD_FAILURE() << "no failure for " << str(c.root);
        } catch (const InventoryError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A refused root must throw before the first progress report, so the counter is still 0.
        EXPECT_EQ(reports, 0);
    }
}

TEST_F(Inventory, ModelSelectionAndMissingNodeFolder)
{
    // An unregistered id is dropped without an error, and discovery does not depend on it: the
    // seven resources are still found.
    EXPECT_EQ(scan({.model_ids = QStringList{u"not-registered"_s}}).models.size(), 0u);
    EXPECT_EQ(scan({.model_ids = QStringList{u"not-registered"_s}}).resources.size(), 7u);
    // Called directly because scan() would put PREFERRED into the unset model list; left unset, it
    // selects all three known models.
    const InventoryResult all = scan_comfyui(root, {.registry_path = NO_REGISTRY_FILE});
    ASSERT_EQ(all.models.size(), 3u);
    EXPECT_EQ(all.models[1].state, u"Missing"_s); // TI2V 5B: none of its files is here

    // Losing the whole folder does not stop the scan. It adds one warning, and the model becomes
    // Missing although its model files are still there.
    QDir(at(u"custom_nodes"_s)).removeRecursively();
    const InventoryResult no_nodes = scan();
    EXPECT_EQ(no_nodes.warnings,
              QStringList{u"ComfyUI custom_nodes folder was not found; custom-node requirements cannot be "
                          u"satisfied."_s});
    EXPECT_EQ(no_nodes.models[0].state, u"Missing"_s);
}

TEST_F(Inventory, CancelBetweenCategories)
{
    CancelFlag cancel;
    int last = 0;
    const auto progress = [&](int percent, const QString &text) {
        last = percent;
        if (text == u"Scanning text_encoders"_s)
            cancel.set(); // the category under way is finished, the next one never starts
    };
    try {
        scan({.progress = progress, .cancel = &cancel});
        ADD_FAILURE() << "the scan was not cancelled";
    } catch (const InventoryError &e) {
        EXPECT_STREQ(e.what(), "Resource scan cancelled.");
    }
    // 22 is the report for text_encoders, during which the flag was set. The next category would
    // have reported 27.
    EXPECT_EQ(last, 22);
}

TEST_F(Inventory, ChecksumsOnlyWhenAskedAndOnlyForFilesWithContent)
{
    // An extra resource without content: it is discovered, but must get no digest.
    write_file(at(u"models/loras/empty.safetensors"_s), QByteArray());
    const InventoryResult result = scan({.checksum = true});
    int hashed = 0;
    for (const DiscoveredResource &r : result.resources) {
        if (r.category == u"custom_nodes"_s || r.size_bytes == 0) {
            EXPECT_TRUE(r.sha256.isEmpty()) << str(r.path);
        } else {
            EXPECT_EQ(r.sha256, file_sha256(r.path));
            ++hashed;
        }
    }
    // The count keeps the loop from passing on an empty list, or on one where each entry took the
    // first branch. It equals the four model files of the complete tree.
    EXPECT_EQ(hashed, 4);
}

TEST(InventoryDigest, StreamsInAnyChunkSize)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"abc.bin"_s);
    write_file(path, "abc");
    // For three bytes, chunk 1 takes several full reads, chunk 2 leaves a short last read, chunk 3
    // fits exactly and the default size exceeds the file. The digest must be the same each time.
    for (const qint64 chunk : {qint64(1), qint64(2), qint64(3), SHA256_CHUNK_BYTES})
        EXPECT_EQ(file_sha256(path, chunk), u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"_s);
    EXPECT_THROW(file_sha256(dir.filePath(u"absent"_s)), InventoryError);
}

TEST(InventoryTime, ScannedAtFormat)
{
    using namespace std::chrono;
    const system_clock::time_point base{seconds(1740839405)}; // 2025-03-01 14:30:05 UTC
    EXPECT_EQ(format_scanned_at(base), u"2025-03-01T14:30:05+00:00"_s);
    // Microseconds are padded to six digits, so 42 becomes .000042, and a zero fraction is left
    // out together with its point.
    EXPECT_EQ(format_scanned_at(base + microseconds(123456)), u"2025-03-01T14:30:05.123456+00:00"_s);
    EXPECT_EQ(format_scanned_at(base + microseconds(42)), u"2025-03-01T14:30:05.000042+00:00"_s);
}

TEST_F(Inventory, ReportLines)
{
    QFile::remove(at(u"models/vae/wan_2.1_vae.safetensors"_s));
    write_file(at(u"models/text_encoders/umt5_xxl_fp8_e4m3fn_scaled.safetensors"_s), truncated_safetensors_bytes());
    const InventoryResult result = scan();
    const QStringList lines = inventory_report_lines(result);
    // One line for the root, one for the count, one for the model and seven for its requirements.
    // Requirement i is therefore at index i + 3.
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines[0], u"ComfyUI root: "_s + result.root);
    // Seven resources less the removed VAE. The truncated text encoder still counts, since
    // discovery does not depend on valid content.
    EXPECT_EQ(lines[1], u"Files discovered: 6"_s);
    // One requirement is absent and another damaged; the model then reads Incomplete, not Missing.
    EXPECT_EQ(lines[2], u"Incomplete: QRN preferred WAN 2.2 I2V A14B Q3_K_S"_s);
    // The tail of a line depends on the state: Found gives the path, Invalid gives the message,
    // and Download required ends after the id.
    EXPECT_EQ(lines[3], u"  Found: high \u2014 "_s + result.models[0].resources[0].actual_path);
    EXPECT_EQ(lines[5], u"  Download required: vae"_s);
    EXPECT_TRUE(lines[6].startsWith(
        u"  Invalid: text_encoder \u2014 umt5_xxl_fp8_e4m3fn_scaled.safetensors is damaged or incomplete: "_s))
        << str(lines[6]);
    EXPECT_TRUE(needs_download(result));
    EXPECT_FALSE(needs_download(InventoryResult{}));
}

// Only headers are read: a very large model folder is scanned in moments. The files are sparse, so the
// test needs no disk space; where the file system cannot make them, there is nothing to measure.
TEST_F(Inventory, LargeFilesAreNotRead)
{
    const qint64 size = 50LL * 1024 * 1024 * 1024;
    for (const char *name :
         {"models/vae/wan_2.1_vae.safetensors", "models/loras/big_a.safetensors", "models/loras/big_b.safetensors"}) {
        // The header describes size bytes of tensor data and the file is stretched to header plus
        // size, so the data ends exactly at the end of the file and the truncation check passes.
        const QByteArray header = safetensors_header(size);
        QFile file(at(QString::fromLatin1(name)));
        QDir().mkpath(QFileInfo(file).path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(header);
        if (!file.resize(header.size() + size))
            GTEST_SKIP() << "no sparse files here";
    }
    QElapsedTimer timer;
    // Started after the files exist, so the time to create them is not measured.
    timer.start();
    const InventoryResult result = scan();
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(result.models[0].state, u"Installed"_s) << str(requirement(result, u"vae"_s).message);
    // A generous bound that still tells the two apart: reading all three files within it would
    // take about 50 GiB per second.
    EXPECT_LT(elapsed, 3000);
    RecordProperty("scan_ms", int(elapsed));
}

TEST(ResourceOperations, OneOperationAtATime)
{
    ResourceOperationCoordinator slot;
    EXPECT_TRUE(slot.active_operation().isEmpty());
    {
        // The returned object holds the slot until it is destroyed, so it needs a name; a
        // discarded result would free the slot at once.
        const auto download = slot.operation(u"model download"_s);
        EXPECT_EQ(slot.active_operation(), u"model download"_s);
        try {
            (void)slot.operation(u"resource scan"_s);
            ADD_FAILURE() << "the second operation was allowed";
        } catch (const ResourceBusyError &e) {
            EXPECT_STREQ(e.what(), "Cannot start resource scan; model download is already running.");
        }
        EXPECT_EQ(slot.active_operation(), u"model download"_s); // the running one is unaffected
    }
    EXPECT_TRUE(slot.active_operation().isEmpty());
    {
        // An operation with an empty name still takes the slot, and the refusal falls back to a
        // general wording.
        const auto unnamed = slot.operation(QString());
        EXPECT_THROW(
            {
                try {
                    (void)slot.operation(u"resource scan"_s);
                } catch (const ResourceBusyError &e) {
                    EXPECT_STREQ(e.what(),
                                 "Cannot start resource scan; another resource operation is already running.");
                    // EXPECT_THROW checks the type but gives no access to the exception, so the
                    // inner handler checks the text and rethrows for the outer check.
                    throw;
                }
            },
            ResourceBusyError);
    }
    // Released also when the work fails.
    try {
        // The throw unwinds this scope and releases the slot before the handler runs; the call
        // after it proves that the slot is free.
        const auto scope = slot.operation(u"resource scan"_s);
        throw Error("boom");
    } catch (const Error &) {
    }
    EXPECT_NO_THROW((void)slot.operation(u"resource scan"_s));
}

TEST_F(Inventory, TheTabScanHoldsTheSharedSlot)
{
    const TempInstall install; // the scan reads the registry file of the installation
    CancelFlag cancel;
    QStringList log;
    const auto log_fn = [&](const QString &line) { log << line; };
    {
        // Takes the shared slot by hand to stand for a scan under way. The refused call must leave
        // the log empty, as checked after this block.
        const auto running = resource_operations().operation(u"resource scan"_s);
        try {
            run_resource_scan(root, PREFERRED, cancel, log_fn, {});
            ADD_FAILURE() << "a second scan was allowed";
        } catch (const ResourceBusyError &e) {
            EXPECT_STREQ(e.what(), "Cannot start resource scan; resource scan is already running.");
        }
    }
    EXPECT_TRUE(log.isEmpty());
    QString held_during_scan;
    // The slot is read from inside the progress callback, which runs while the scan holds it;
    // after the return it must be empty again.
    const InventoryResult result = run_resource_scan(root, PREFERRED, cancel, log_fn, [&](int, const QString &) {
        held_during_scan = resource_operations().active_operation();
    });
    EXPECT_EQ(held_during_scan, u"resource scan"_s);
    EXPECT_TRUE(resource_operations().active_operation().isEmpty());
    EXPECT_EQ(log, QStringList{u"Found 7 resources."_s});
    EXPECT_EQ(result.models.size(), 1u);
    // A scan that fails on its root must give the slot back too, or later operations would be
    // refused.
    EXPECT_THROW(run_resource_scan(dir.filePath(u"absent"_s), PREFERRED, cancel, log_fn, {}), InventoryError);
    EXPECT_TRUE(resource_operations().active_operation().isEmpty());
}
