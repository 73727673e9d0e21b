/*
 * Walks a ComfyUI installation's folders and checks what it finds against the WAN 2.2 registry.
 * scan_comfyui validates the root, fills one list of discovered resources category by category,
 * then passes that list to assess_model, which judges each requirement and folds the results into
 * one model state. States travel as plain strings that later steps compare literally, so a
 * spelling changed in one place must change in the others. List order matters as well, because the
 * first matching resource wins. A damaged header becomes text in the result, while an unusable
 * root, a cancelled scan or a failed hash throws InventoryError.
 */
#include "quorrin/engine/comfyui/comfyui_inventory.h"

#include "quorrin/engine/comfyui/resource_operations.h"
#include "quorrin/engine/core/text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <ctime>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// A safetensors header is a JSON object; writers keep it far below this, and a larger length field is
// damage, not a header worth reading into memory.
constexpr quint64 SAFETENSORS_HEADER_LIMIT = 100ULL * 1024 * 1024;

// Judges by name alone and ignores case, so "A.SAFETENSORS" passes. The suffix list includes
// ".json", so configuration files beside the models are listed too.
bool has_model_suffix(const QString &name)
{
    return std::any_of(MODEL_SUFFIXES.begin(), MODEL_SUFFIXES.end(), [&](const char *suffix) {
        return name.endsWith(QLatin1StringView(suffix), Qt::CaseInsensitive);
    });
}

ordered_json text_array(const QStringList &texts)
{
    ordered_json out = ordered_json::array();
    for (const QString &text : texts)
        out.push_back(u8(text));
    return out;
}

void report(const ScanOptions &options, int percent, const QString &text)
{
    if (options.progress)
        options.progress(percent, text);
}

QString resolved(const QFileInfo &info)
{
    // canonicalFilePath() returns an empty string for an entry that does not exist, such as a
    // dangling link; the absolute path then stands in, so the entry still has a path to show.
    const QString canonical = info.canonicalFilePath();
    return QDir::toNativeSeparators(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

DiscoveredResource discovered(const QFileInfo &info, const QString &category, bool is_file, bool checksum)
{
    DiscoveredResource r;
    r.path = resolved(info);
    r.category = category;
    // A file that vanished since the listing counts as zero bytes.
    r.size_bytes = is_file && info.exists() ? info.size() : 0;
    // Empty files are settled here without being opened. A folder takes neither branch and keeps
    // the default "Unknown" state with size 0.
    if (is_file && r.size_bytes == 0) {
        r.state = u"Incomplete"_s;
    } else if (is_file) {
        r.problem = model_header_problem(r.path, r.size_bytes);
        if (!r.problem.isEmpty())
            r.state = u"Invalid"_s;
    }
    // A file that cannot be hashed throws and ends the whole scan, unlike a header problem, which
    // is only recorded on the entry. An "Invalid" file is still hashed.
    if (checksum && is_file && r.size_bytes > 0)
        r.sha256 = file_sha256(r.path);
    return r;
}

// Every model file at any depth below the category's folders, in listing order.
void scan_files(const QString &root, const CategoryFolders &category, bool checksum,
                std::vector<DiscoveredResource> &out)
{
    for (const char *folder : category.folders) {
        const QString dir = QDir(root).filePath(QString::fromLatin1(folder));
        // A folder that is absent is skipped without a warning, since an installation need not
        // have each of the alternatives.
        if (!QFileInfo(dir).isDir())
            continue;
        // Hidden and system entries are included so that they are not silently missed. Symbolic
        // links to directories are not entered, because FollowSymlinks is not set, which also
        // keeps link cycles from trapping the walk.
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            if (has_model_suffix(info.fileName()))
                out.push_back(discovered(info, QString::fromLatin1(category.category), true, checksum));
        }
    }
}

// Takes one entry per direct sub-folder and ignores loose files. Passing is_file as false leaves
// the size at 0 and skips the header check and the hash.
void scan_node_folders(const QString &root, std::vector<DiscoveredResource> &out)
{
    const QDir nodes(QDir(root).filePath(QString::fromLatin1(CUSTOM_NODES_CATEGORY)));
    if (!nodes.exists())
        return;
    const QFileInfoList entries = nodes.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
    for (const QFileInfo &info : entries)
        out.push_back(discovered(info, QString::fromLatin1(CUSTOM_NODES_CATEGORY), false, false));
}

QString safetensors_problem(QFile &file, qint64 size)
{
    // This guard also keeps the subtraction of 8 below from wrapping around in unsigned
    // arithmetic.
    if (size < 8)
        return u"the file is too short for a safetensors header"_s;
    uchar length_bytes[8];
    if (file.read(reinterpret_cast<char *>(length_bytes), 8) != 8)
        return u"the header length cannot be read"_s;
    const quint64 length = qFromLittleEndian<quint64>(length_bytes);
    const quint64 available = quint64(size) - 8;
    // The length comes from the file itself, so it is bounded before anything is read: a damaged
    // value must not cause a huge allocation. The limit also makes the later cast to qint64
    // lossless.
    if (length == 0 || length > SAFETENSORS_HEADER_LIMIT || length > available)
        return u"the header length (%1 bytes) does not fit the file (%2 bytes)"_s.arg(length).arg(size);
    const QByteArray header = file.read(qint64(length));
    if (quint64(header.size()) != length)
        return u"the header cannot be read"_s;
    const std::optional<ordered_json> doc = parse_json(header);
    if (!doc || !doc->is_object())
        return u"the header is not a JSON object"_s;
    // What remains after the length field and the header is tensor data, and offsets count from
    // its start. For a 1000-byte file with a 200-byte header, available is 992 and data_size is
    // 792.
    const quint64 data_size = available - length;
    quint64 data_end = 0;
    for (const auto &[name, tensor] : doc->items()) {
        if (name == "__metadata__")
            continue;
        // A tensor entry that is not an object yields end(), and the is_object() test at the front
        // of the condition below stops it from being dereferenced. Negative or fractional offsets
        // fail is_number_unsigned(), so the conversions to quint64 see only unsigned integers.
        const auto offsets = tensor.is_object() ? tensor.find("data_offsets") : tensor.end();
        const bool valid = tensor.is_object() && offsets != tensor.end() && offsets->is_array() &&
                           offsets->size() == 2 && (*offsets)[0].is_number_unsigned() &&
                           (*offsets)[1].is_number_unsigned() &&
                           (*offsets)[0].get<quint64>() <= (*offsets)[1].get<quint64>();
        if (!valid)
            return u"tensor %1 has no valid data offsets"_s.arg(qs(name));
        // Header order need not be data order, so the largest end offset is kept rather than the
        // last one.
        data_end = std::max(data_end, (*offsets)[1].get<quint64>());
    }
    // Only missing data is reported. With 792 bytes present, an end offset of 800 is a problem,
    // while 700 passes and the surplus is ignored. A header without tensors needs 0 bytes and
    // passes too.
    if (data_end > data_size) {
        return u"the tensor data runs past the end of the file (%1 bytes needed, %2 present)"_s.arg(data_end).arg(
            data_size);
    }
    return {};
}

// Needs only the first 8 bytes: the 4-byte magic and a 32-bit little-endian version, so 03 00 00
// 00 reads as 3. Nothing after them is examined, so a GGUF file cut short later on still passes
// here.
QString gguf_problem(QFile &file)
{
    const QByteArray head = file.read(8);
    if (head.size() < 4 || !head.startsWith("GGUF"))
        return u"the GGUF magic is missing"_s;
    if (head.size() < 8)
        return u"the GGUF version cannot be read"_s;
    const quint32 version = qFromLittleEndian<quint32>(head.constData() + 4);
    if (version < 1 || version > 3)
        return u"the GGUF version %1 is not known"_s.arg(version);
    return {};
}

} // namespace

const std::vector<CategoryFolders> &category_folders()
{
    // Built once on first use and shared by later calls. The order decides which file wins: a
    // match in models/diffusion_models is found before one of the same name in models/unet. Files
    // from the listed folders all carry the category name, so a file in models/checkpoints counts
    // as "diffusion_models".
    static const std::vector<CategoryFolders> folders{
        {"diffusion_models", {"models/diffusion_models", "models/unet", "models/checkpoints"}},
        {"vae", {"models/vae"}},
        {"text_encoders", {"models/text_encoders", "models/clip"}},
        {"clip_vision", {"models/clip_vision"}},
        {"loras", {"models/loras"}},
        {"upscale_models", {"models/upscale_models"}},
    };
    return folders;
}

ordered_json DiscoveredResource::to_json() const
{
    return ordered_json{{"path", u8(path)},
                        {"category", u8(category)},
                        {"size_bytes", size_bytes},
                        {"state", u8(state)},
                        {"sha256", u8(sha256)}};
}

ordered_json ResourceAssessment::to_json() const
{
    return ordered_json{{"resource_id", u8(resource_id)},
                        {"category", u8(category)},
                        {"state", u8(state)},
                        {"expected_filenames", text_array(expected_filenames)},
                        {"actual_path", u8(actual_path)},
                        {"message", u8(message)},
                        {"size_bytes", size_bytes}};
}

ordered_json ModelAssessment::to_json() const
{
    ordered_json list = ordered_json::array();
    for (const ResourceAssessment &r : resources)
        list.push_back(r.to_json());
    return ordered_json{
        {"model_id", u8(model_id)},     {"display_name", u8(display_name)},           {"state", u8(state)},
        {"resources", std::move(list)}, {"recommended_vram_gb", recommended_vram_gb}, {"notes", u8(notes)}};
}

ordered_json InventoryResult::to_settings_value() const
{
    ordered_json found = ordered_json::array();
    for (const DiscoveredResource &r : resources)
        found.push_back(r.to_json());
    ordered_json assessed = ordered_json::array();
    for (const ModelAssessment &m : models)
        assessed.push_back(m.to_json());
    return ordered_json{{"root", u8(root)},
                        {"scanned_at", u8(scanned_at)},
                        {"resources", std::move(found)},
                        {"models", std::move(assessed)},
                        {"warnings", text_array(warnings)}};
}

QString validate_comfyui_root(const QString &root)
{
    QString text = root;
    // Only a bare "~" or one followed by a separator is expanded; "~name/x" stays as written.
    // mid(1) drops just the tilde, so "~/ComfyUI" becomes the home path followed by "/ComfyUI".
    if (text == u"~"_s || text.startsWith(u"~/"_s) || text.startsWith(u"~\\"_s))
        text = QDir::homePath() + text.mid(1);
    const QFileInfo info(text);
    // The explicit test for empty text matters because an empty path given to QDir means the
    // current directory, which must not be taken for a configured root.
    if (text.isEmpty() || !info.isDir())
        throw InventoryError(u"Configured ComfyUI root folder was not found."_s);
    if (!QFileInfo(QDir(text).filePath(u"models"_s)).isDir())
        throw InventoryError(u"The selected folder does not contain a ComfyUI models directory."_s);
    return resolved(info);
}

InventoryResult scan_comfyui(const QString &root, const ScanOptions &options)
{
    InventoryResult result;
    result.scanned_at = format_scanned_at(std::chrono::system_clock::now());
    result.root = validate_comfyui_root(root);
    report(options, 5, u"Discovering ComfyUI folders"_s);

    const std::vector<CategoryFolders> &categories = category_folders();
    // One extra step stands for custom_nodes, which is not in category_folders(). k therefore runs
    // from 1 to total, and only values below total index the vector, as k - 1.
    const int total = int(categories.size()) + 1;
    for (int k = 1; k <= total; ++k) {
        // Cancellation is noticed only here, so a category already being walked or hashed runs to
        // its end, and a flag set during the last step has no effect.
        if (options.cancel && options.cancel->is_set())
            throw InventoryError(u"Resource scan cancelled."_s);
        const bool nodes = k == total;
        const QString name = nodes ? QString::fromLatin1(CUSTOM_NODES_CATEGORY)
                                   : QString::fromLatin1(categories[size_t(k - 1)].category);
        // Integer division spreads the steps over 5 to 45. With 7 steps, k = 2 gives 5 + 80 / 7 =
        // 16, and k = 7 gives 45.
        report(options, 5 + (k * 40) / total, u"Scanning "_s + name);
        if (nodes)
            scan_node_folders(result.root, result.resources);
        else
            scan_files(result.root, categories[size_t(k - 1)], options.checksum, result.resources);
    }
    for (const DiscoveredResource &r : result.resources) {
        // Zero-byte files are "Incomplete" and get no warning here. The two-argument arg()
        // substitutes in a single pass, so a "%2" inside a path is left alone.
        if (r.state == u"Invalid"_s)
            result.warnings << u"Invalid model file %1: %2."_s.arg(r.path, r.problem);
    }

    report(options, 50, u"Matching WAN 2.2 models"_s);
    const Wan22Registry registry = load_registry(options.registry_path);
    for (const ModelProfile &model : registry.models) {
        // Without a filter each registered model is assessed; with one, the registry's order still
        // decides the order of the results.
        if (options.model_ids && !options.model_ids->contains(model.id))
            continue;
        result.models.push_back(assess_model(model, result.resources));
    }

    report(options, 95, u"Building download plan"_s);
    if (!QFileInfo(QDir(result.root).filePath(QString::fromLatin1(CUSTOM_NODES_CATEGORY))).isDir()) {
        result.warnings << u"ComfyUI custom_nodes folder was not found; custom-node requirements cannot be "
                           u"satisfied."_s;
    }
    report(options, 100, u"Scan complete"_s);
    return result;
}

QString file_sha256(const QString &path, qint64 chunk_bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InventoryError(u"Cannot read %1: %2"_s.arg(QDir::toNativeSeparators(path), file.errorString()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // At least one byte is requested: a zero-length read would return 0, look like the end of the
    // file and yield the digest of no data.
    QByteArray chunk(qsizetype(std::max<qint64>(1, chunk_bytes)), Qt::Uninitialized);
    while (true) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        // read() returns a negative value on error and 0 at the end, so the two must be told apart
        // or a failed read would produce a digest of part of the file.
        if (got < 0)
            throw InventoryError(u"Cannot read %1: %2"_s.arg(QDir::toNativeSeparators(path), file.errorString()));
        if (got == 0)
            break;
        // The buffer starts uninitialized and the last read is usually short, so only the bytes
        // just read go into the hash.
        hash.addData(QByteArrayView(chunk.constData(), got));
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString model_header_problem(const QString &path, qint64 size_bytes)
{
    const bool safetensors = path.endsWith(u".safetensors"_s, Qt::CaseInsensitive);
    const bool gguf = path.endsWith(u".gguf"_s, Qt::CaseInsensitive);
    // Other formats are not examined, so an empty answer for them means "not checked", not
    // "sound".
    if (!safetensors && !gguf)
        return {};
    QFile file(path);
    // Failure to open is returned as a problem instead of thrown, so one unreadable model marks
    // only its own entry and the scan goes on.
    if (!file.open(QIODevice::ReadOnly))
        return u"the file cannot be read (%1)"_s.arg(file.errorString());
    return safetensors ? safetensors_problem(file, size_bytes) : gguf_problem(file);
}

ResourceAssessment assess_requirement(const ResourceRequirement &requirement,
                                      const std::vector<DiscoveredResource> &resources)
{
    ResourceAssessment a;
    a.resource_id = requirement.id;
    a.category = requirement.category;
    a.expected_filenames = requirement.filenames;
    const bool nodes = requirement.category == QLatin1StringView(CUSTOM_NODES_CATEGORY);

    // Points into the caller's vector and is used only during this call. An exact match anywhere
    // in the list beats a decorated folder name, because the looser search runs only after this
    // loop finds nothing.
    const DiscoveredResource *candidate = nullptr;
    for (const DiscoveredResource &r : resources) {
        if (r.category == requirement.category && filename_matches(requirement, QFileInfo(r.path).fileName())) {
            candidate = &r;
            break;
        }
    }
    // Node packages are often cloned under a decorated name (comfyui-gguf-main).
    if (!candidate && nodes) {
        for (const DiscoveredResource &r : resources) {
            if (r.category != requirement.category)
                continue;
            const QString name = QFileInfo(r.path).fileName();
            // Case is ignored and the expected name may sit anywhere in the folder name, so
            // "ComfyUI-GGUF" accepts "comfyui-gguf-main".
            const bool contains = std::any_of(requirement.filenames.begin(), requirement.filenames.end(),
                                              [&](const QString &n) { return name.contains(n, Qt::CaseInsensitive); });
            if (contains) {
                candidate = &r;
                break;
            }
        }
    }
    if (!candidate) {
        a.state = requirement.required ? u"Download required"_s : u"Optional"_s;
        a.message = u"No matching installed resource."_s;
        return a;
    }

    const QString file_name = QFileInfo(candidate->path).fileName();
    a.size_bytes = candidate->size_bytes;
    // The checks run from the most basic fault to the finest, and the first that applies decides
    // the state. Node folders are exempt here because they are recorded with size 0. actual_path
    // stays empty, so an empty file is not offered as a usable location.
    if (candidate->size_bytes == 0 && !nodes) {
        a.state = u"Incomplete"_s;
        a.message = u"File is zero bytes."_s;
        a.size_bytes = 0;
    } else if (candidate->state == u"Invalid"_s) {
        a.state = u"Invalid"_s;
        a.actual_path = candidate->path;
        a.message = u"%1 is damaged or incomplete: %2."_s.arg(file_name, candidate->problem);
    } else if (!nodes && requirement.size_bytes > 0 && candidate->size_bytes != requirement.size_bytes) {
        // Reached only when the registry gives an exact size; 0 means there is none to compare. A
        // file of 900 bytes against a registered 1000 is rejected even when its header is sound.
        a.state = u"Invalid"_s;
        a.actual_path = candidate->path;
        a.message = u"%1 has %2 bytes; the registered size is %3 bytes."_s.arg(file_name)
                        .arg(candidate->size_bytes)
                        .arg(requirement.size_bytes);
    } else if (requirement.size_min_bytes > 0 && candidate->size_bytes < requirement.size_min_bytes) {
        a.state = u"Invalid"_s;
        a.message = u"File is smaller than the registered minimum."_s;
    } else {
        a.state = u"Found"_s;
        a.actual_path = candidate->path;
    }
    return a;
}

ModelAssessment assess_model(const ModelProfile &model, const std::vector<DiscoveredResource> &resources)
{
    ModelAssessment m;
    m.model_id = model.id;
    m.display_name = model.display_name;
    m.recommended_vram_gb = model.recommended_vram_gb;
    m.notes = model.notes;
    // Model files come first and dependencies after them, and the report lines keep this order.
    for (const auto *list : {&model.model_requirements, &model.dependencies}) {
        for (const ResourceRequirement &requirement : *list)
            m.resources.push_back(assess_requirement(requirement, resources));
    }
    bool unsatisfied = false;
    bool damaged = false;
    for (const ResourceAssessment &a : m.resources) {
        // "Optional" is given only when an optional item has no match. If its file is present but
        // damaged, the state is "Invalid" or "Incomplete" and counts against the model.
        if (a.resource_id.isEmpty() || a.state == u"Optional"_s)
            continue;
        if (a.state == u"Found"_s || a.state == u"Misplaced but usable"_s)
            continue;
        unsatisfied = true;
        damaged = damaged || a.state == u"Invalid"_s || a.state == u"Incomplete"_s;
    }
    // Damage outranks absence: one "Invalid" file and one "Download required" give "Incomplete",
    // while two "Found" and one "Download required" give "Missing". A model without requirements
    // ends as "Installed".
    m.state = !unsatisfied ? u"Installed"_s : damaged ? u"Incomplete"_s : u"Missing"_s;
    return m;
}

QString format_scanned_at(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto seconds = micros / 1000000;
    auto fraction = micros % 1000000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. One
    // microsecond before the epoch becomes second -1 with fraction 999999, printed as
    // 1969-12-31T23:59:59.999999+00:00.
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    const std::time_t t = std::time_t(seconds);
    std::tm parts{};
#ifdef _WIN32
    // Both variants write into the local struct instead of gmtime()'s shared buffer, so concurrent
    // calls do not disturb each other. Their argument orders are reversed.
    gmtime_s(&parts, &t);
#else
    gmtime_r(&t, &parts);
#endif
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Zero padding keeps the
    // fields at fixed width.
    QString text = u"%1-%2-%3T%4:%5:%6"_s.arg(parts.tm_year + 1900, 4, 10, QChar(u'0'))
                       .arg(parts.tm_mon + 1, 2, 10, QChar(u'0'))
                       .arg(parts.tm_mday, 2, 10, QChar(u'0'))
                       .arg(parts.tm_hour, 2, 10, QChar(u'0'))
                       .arg(parts.tm_min, 2, 10, QChar(u'0'))
                       .arg(parts.tm_sec, 2, 10, QChar(u'0'));
    // Padding to six digits keeps the value right: 1500 microseconds must read ".001500", not
    // ".1500".
    if (fraction != 0)
        text += u".%1"_s.arg(qlonglong(fraction), 6, 10, QChar(u'0'));
    return text + u"+00:00"_s;
}

QStringList inventory_report_lines(const InventoryResult &result)
{
    QStringList lines{u"ComfyUI root: "_s + result.root,
                      u"Files discovered: "_s + QString::number(result.resources.size())};
    for (const ModelAssessment &model : result.models) {
        lines << model.state + u": "_s + model.display_name;
        for (const ResourceAssessment &r : model.resources) {
            // An entry without a path, such as a missing or zero-byte file, shows only its state
            // and id.
            QString line = u"  "_s + r.state + u": "_s + r.resource_id;
            // A damaged file's line says what is wrong with it (the message names the file).
            if (r.state == u"Invalid"_s && !r.actual_path.isEmpty())
                line += u" \u2014 "_s + r.message;
            else if (!r.actual_path.isEmpty())
                line += u" \u2014 "_s + r.actual_path;
            lines << line;
        }
    }
    return lines;
}

InventoryResult run_resource_scan(const QString &root, const QString &model_id, const CancelFlag &cancel,
                                  const LogFn &log, const ProgressFn &progress)
{
    InventoryResult result;
    {
        // The slot needs a name so that it lives until the block ends; an unnamed temporary would
        // be released at once. An exception from the scan releases it as well, and the log
        // callback runs after the release.
        const auto slot = resource_operations().operation(u"resource scan"_s);
        result = scan_comfyui(root, {.model_ids = QStringList{model_id}, .progress = progress, .cancel = &cancel});
    }
    if (log)
        log(u"Found %1 resources."_s.arg(result.resources.size()));
    return result;
}

bool needs_download(const InventoryResult &result)
{
    // Only required items without a match count. A damaged file has another state and does not
    // make this true by itself.
    return std::any_of(result.models.begin(), result.models.end(), [](const ModelAssessment &m) {
        return std::any_of(m.resources.begin(), m.resources.end(),
                           [](const ResourceAssessment &r) { return r.state == u"Download required"_s; });
    });
}

} // namespace quorrin
