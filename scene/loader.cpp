/*
 * Fills display settings from named sections of an open archive and falls back to defaults, or to
 * no sky box, where a section is missing. A reader that opens a section closes it before
 * returning. Only readNavigation reports a failure; the others carry on. Pixels go to
 * ModelUploads, not into the settings. readUrl has to run after readWatermark, which rewrites the
 * link whichever image it takes.
 */
#include "scene/loader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/debug_trace.h"
#include "scene/builtin_watermark.h"
#include "scene/content_archive.h"
#include "scene/image_decode.h"
#include "scene/load_status.h"
#include "scene/model_format.h"
#include "scene/model_package.h"

namespace {

// Clearing the field first and copying at most its size minus one keeps a NUL at the end, even
// when the link is cut.
void setUrl(Watermark& w, const char* text, size_t length) {
    std::memset(w.url, 0, sizeof w.url);
    std::memcpy(w.url, text, std::min(length, sizeof w.url - 1));
}

}  // namespace

void readWatermark(ContentArchive& archive, Watermark& w, ModelUploads& uploads) {
    DecodedImage image;
    if (archive.openSection("watermark", "rb") == SECTION_READ) {
        std::vector<uint8_t> bytes(std::min(sectionBytesLeft(archive), WATERMARK_READ_LIMIT));
        // The vector shrinks to the count that read answers, so the decoder gets no unread tail.
        bytes.resize(archive.read(bytes.data(), 1, bytes.size()));
        archive.closeSection();
        image = decodeImage(bytes, WATERMARK_LIMITS);
        if (!image) debugTrace("Watermark image skipped: %s\n", image.failure.c_str());
    }
    if (image) {
        w.width = 0.5f;
        setUrl(w, "", 0);
    } else {
        image = decodeImage(BUILTIN_WATERMARK_PNG, WATERMARK_LIMITS);
        w.width = 0.3f;
        const char* link = defaultWatermarkLink();
        setUrl(w, link, std::strlen(link));
    }
    // Keeps the proportions: 400 x 100 pixels at width 0.5 give 100 * 0.5 / 400 = 0.125. Computed
    // before the move below, which takes the pixels and would make this 0.
    w.heightFactor = image ? float(image.height) * w.width / float(image.width) : 0.0f;
    uploads.watermark = true;
    uploads.watermarkImage = std::move(image);
}

void readUrl(ContentArchive& archive, Watermark& w) {
    if (archive.openSection("URL", "rb") != SECTION_READ) return;
    std::memset(w.url, 0, sizeof w.url);
    archive.read(w.url, 1, sizeof w.url - 1);
    archive.closeSection();
}

LoadStatus readNavigation(ContentArchive& archive, NavigationRecord& n) {
    if (archive.openSection("navigation", "rb") != SECTION_READ) return sectionFailure("navigation", -1, "missing");
    archive.read(&n, 1, sizeof n);
    archive.closeSection();
    // Every reader of the scenes relies on these bounds.
    n.sceneCount = std::clamp(n.sceneCount, 0, MAX_SCENES);
    for (Scene& s : n.scenes) s.name[sizeof s.name - 1] = '\0';
    // Smaller records fall through the cases of the larger ones: 3296 gets all the defaults below,
    // 3472 only the vignette. Whatever the read left in those fields is overwritten.
    switch (n.recordSize) {
        case 3296:
            n.bloomCutoff = 0.6f;
            [[fallthrough]];
        case 3312:
            n.dofRange = 10.0f;
            n.dofFocus = 0.0f;
            n.edgeWidth = 0.5f;
            // The older flags do not map in numeric order: olderFlag3 selects the gradient,
            // olderFlag2 the fog.
            n.navFlags = (n.olderFlag1 ? SCENE_SKY_BOX : 0u) + (n.olderFlag3 ? SCENE_GRADIENT : 0u) + (n.olderFlag2 ? SCENE_FOG : 0u);
            n.edgeColour[0] = n.edgeColour[1] = n.edgeColour[2] = 0.0f;
            n.edgeColour[3] = 1.0f;
            n.fixedFocus = 1;
            [[fallthrough]];
        case 3472:
            n.vignette = 0.5f;
            [[fallthrough]];
        case 3488:
            return loadSuccess();
        default:
            return sectionFailure("navigation", -1, "record size %d is not 3296, 3312, 3472 or 3488", n.recordSize);
    }
}

void readSceneTiming(ContentArchive& archive, SceneTiming& t, int sceneCount) {
    if (archive.openSection("scenetimes", "rb") == SECTION_READ) {
        archive.read(&t, 1, sizeof t);
        archive.closeSection();
        return;
    }
    t.defaultMoveTime = 1.5f;
    t.playFlags = PLAY_ANIMATE | PLAY_LOOP;
    t.defaultHoldTime = 1.0f;
    for (int i = 0; i < sceneCount; ++i) t.moveTime[i] = t.holdTime[i] = -1.0f;
}


void readSkyBox(ContentArchive& archive, ModelUploads& uploads) {
    if (archive.openSection("skybox", "rb") != SECTION_READ) return;
    int32_t size[2] = {0, 0};
    archive.read(size, 1, sizeof size);
    const int32_t w = size[0], h = size[1];
    const uint64_t faceBytes = w > 0 && h > 0 ? uint64_t(w) * uint64_t(h) * 4 : 0;
    // Dividing the bytes left by 6 avoids a product that could overflow. A 256 x 256 face takes
    // 262144 bytes, so 1572864 must remain after the two size words.
    const bool fits = faceBytes != 0 && faceBytes <= sectionBytesLeft(archive) / 6;
    if (!fits)
        debugTrace("section \"skybox\": faces of %d x %d pixels do not fit in the %zu bytes left; no sky box\n", w, h,
                   sectionBytesLeft(archive));
    if (fits) {
        ModelUploads& u = uploads;
        u.skyBox = true;
        u.skyWidth = w;
        u.skyHeight = h;
        u.skyMaxLevel = float(skyBoxMaxLevel(w));
        u.skyFaces.resize(6 * faceBytes);
        for (int f = 0; f < 6; ++f) archive.read(u.skyFaces.data() + f * faceBytes, 1, faceBytes);
    }
    archive.closeSection();
}




const char* defaultWatermarkLink() {
    const char* v = std::getenv(WATERMARK_URL_VARIABLE);
    return v && *v ? v : DEFAULT_WATERMARK_URL;
}

int skyBoxMaxLevel(int32_t width) {
    // For width 1 the loop would answer 0. Above 2 it rounds up: 256 gives 8, 300 gives 9.
    if (width <= 2) return 1;
    int level = 0;
    while (level < 31 && (int64_t(1) << level) < width) ++level;
    return level;
}

