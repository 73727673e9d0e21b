// The rows of the tab registry: the one file that names every page. It sits above the pages (which
// build on the shell) so that the shell itself includes none of them.

#include "quorrin/gui/shell/tab_registry.h"

#include "quorrin/gui/tabs/cropper/cropper.h"
#include "quorrin/gui/tabs/duplicate_speed_up.h"
#include "quorrin/gui/tabs/encode_brand.h"
#include "quorrin/gui/tabs/encode_merge.h"
#include "quorrin/gui/tabs/image_effect/image_effect.h"
#include "quorrin/gui/tabs/interpolate.h"
#include "quorrin/gui/tabs/openpose_3d/openpose_3d.h"
#include "quorrin/gui/tabs/organizer/organizer.h"
#include "quorrin/gui/tabs/scenarios/scenarios.h"
#include "quorrin/gui/tabs/settings/settings.h"
#include "quorrin/gui/tabs/trim_clip/trim_clip.h"

namespace quorrin {

// Lists the application's pages as constant rows, each joining an id and its display texts to the
// make_page instantiation for its page class. A field left out of a row keeps its TabSpec default:
// only the first row sets dev_only, and the last three set no organizer kinds. Designated
// initializers must follow the order in which TabSpec declares its fields. The array size must
// change with the rows: one row too many does not compile, while one too few leaves an empty row
// at the end. Ids are unique here but icons are not, since "speed" and "image_effect" each appear
// twice.
const std::array<TabSpec, 11> TAB_SPECS{{
    {.tab_id = "scenarios",
     .label = "Scenarios",
     .widget_class = make_page<ScenariosTab>,
     .icon = "play",
     .tooltip = "Build reusable ComfyUI rendering scenarios with image folders, workflow events, last-frame "
                "chains, and metadata.",
     .dev_only = true,
     .organizer = {.image = true}},
    {.tab_id = "encode_merge",
     .label = "Encode Merge",
     .widget_class = make_page<EncodeMergeTab>,
     .icon = "merge",
     .tooltip = "Merge many video clips into one encoded output with transitions, audio, branding, and "
                "optional wiggle motion.",
     .organizer = {.folder = true}},
    {.tab_id = "duplicate_speed_up",
     .label = "Duplicate Speed Up",
     .widget_class = make_page<DuplicateSpeedUpTab>,
     .icon = "speed",
     .tooltip = "Duplicate a series of videos while speeding each duplicate by the configured percentage.",
     .organizer = {.folder = true}},
    {.tab_id = "interpolate",
     .label = "Interpolate",
     .widget_class = make_page<InterpolateTab>,
     .icon = "speed",
     .tooltip = "Retiming tool for changing video duration, speed percentage, frame rate, and output size.",
     .organizer = {.video = true}},
    {.tab_id = "trim_clip",
     .label = "Trim Clip",
     .widget_class = make_page<TrimClipTab>,
     .icon = "trim",
     .tooltip = "Trim a video from the current frame, trim up to the current frame, or export the selected "
                "frame.",
     .organizer = {.video = true}},
    {.tab_id = "image_effect",
     .label = "Image Effect",
     .widget_class = make_page<ImageEffectTab>,
     .icon = "image_effect",
     .tooltip = "Preview and batch-apply image effects such as saturation, noise, contrast, brightness, and "
                "bloom.",
     .organizer = {.folder = true, .image = true}},
    {.tab_id = "cropper",
     .label = "Cropper",
     .widget_class = make_page<CropperTab>,
     .icon = "crop",
     .tooltip = "Crop images from a folder with an interactive crop region and optional output suffix.",
     .organizer = {.folder = true, .image = true}},
    {.tab_id = "encode_brand",
     .label = "Encode Brand",
     .widget_class = make_page<EncodeBrandTab>,
     .icon = "brand",
     .tooltip = "Add a selected brand logo and/or watermark to a video, with optional side-by-side 3D "
                "handling.",
     .organizer = {.video = true}},
    {.tab_id = "openpose_3d",
     .label = "3D OpenPose Kit",
     .widget_class = make_page<OpenPose3DTab>,
     .icon = "image_effect",
     .tooltip = "Pose a 3D OpenPose mannequin, save reusable poses, and generate OpenPose files for ComfyUI."},
    {.tab_id = "organizer",
     .label = "Organizer",
     .widget_class = make_page<OrganizerTab>,
     .icon = "browse",
     .tooltip = "Browse source folders, preview images and videos, and send selected media to an editing "
                "tool."},
    {.tab_id = "settings",
     .label = "Settings",
     .widget_class = make_page<SettingsTab>,
     .icon = "settings",
     .tooltip = "Manage shared Quorrin settings and import brand logo/watermark PNG overlays."},
}};

} // namespace quorrin
