// SPDX-License-Identifier: GPL-3.0-or-later
// Draws the launcher's pictures: the shaped background, the five button states and the two
// progress bar tiles. Everything is computed, noise included, so a rerun gives the same files.
#include "LauncherGeometry.h"

#include <QColor>
#include <QCommandLineParser>
#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QPair>
#include <QPolygonF>
#include <QRadialGradient>
#include <QSaveFile>
#include <QTextStream>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The size comes from the window's geometry, but the outline and most ornaments below use literal
// coordinates arranged around x = 250. A new window size therefore does not move them, and they
// have to be reworked by hand.
constexpr int backgroundWidth = LauncherGeometry::window.width();
constexpr int backgroundHeight = LauncherGeometry::window.height();
constexpr double pi = 3.14159265358979323846;

// Where the window puts its widgets; the background must be opaque under all of them.
constexpr QRect playButtonArea = LauncherGeometry::boutonJouer;
constexpr QRect updateButtonArea = LauncherGeometry::boutonMiseAJour;
constexpr QRect optionsButtonArea = LauncherGeometry::boutonOptions;
constexpr QRect quitButtonArea = LauncherGeometry::boutonQuitter;
constexpr QRect newsFrameArea = LauncherGeometry::cadreNouvelles;
// The bounding rectangle of both bars, so the gap between them must be opaque too.
const QRect progressBarsArea = LauncherGeometry::barreFichier.united(LauncherGeometry::barreTotale);

// Areas that must stay outside the window's shape, so that a click there misses the window:
// the picture's border rows and columns, the sky beside the crest and the corners under the
// pointed bottom.
const QRect transparentAreas[] = {
    QRect(0, 0, 500, 3),
    QRect(0, 595, 500, 5),
    QRect(0, 0, 11, 600),
    QRect(489, 0, 11, 600),
    QRect(0, 0, 205, 53),
    QRect(295, 0, 205, 53),
    QRect(0, 520, 80, 80),
    QRect(420, 520, 80, 80),
};

// ---------------------------------------------------------------------------------------------
// Deterministic noise: a hash of the lattice point stands in for a random generator, so the
// pictures never depend on a library's random sequence.

quint32 hashPoint(int x, int y, quint32 seed)
{
    // The casts to unsigned make negative coordinates and overflowing products wrap in a defined
    // way, so the same point and seed give the same hash on any compiler. Each coordinate has its
    // own odd multiplier, which keeps (x, y) and (y, x) from hashing alike as a rule.
    quint32 h = seed ^ (static_cast<quint32>(x) * 0x27d4eb2du) ^ (static_cast<quint32>(y) * 0x165667b1u);
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
}

// Maps the full 32-bit range onto 0..1 with both ends included, since the divisor is 2^32 - 1.
// Callers that want variation around zero subtract 0.5.
double randomUnit(int x, int y, quint32 seed)
{
    return hashPoint(x, y, seed) / 4294967295.0;
}

// Smoothstep for t in 0..1: it keeps 0 and 1 in place and has zero slope at both, so neighbouring
// noise cells join without a visible crease. For example, t = 0.25 gives 0.0625 * 2.5 = 0.15625.
double smooth(double t)
{
    return t * t * (3.0 - 2.0 * t);
}

// Blends the hashes of the four lattice points around (x, y), first along x and then along y. The
// result stays in 0..1, and neighbouring cells share corners, which makes the noise continuous.
// Callers set the grain size by dividing: x / 40 with y / 3 gives features about 40 pixels wide
// and 3 high.
double valueNoise(double x, double y, quint32 seed)
{
    const int cellX = static_cast<int>(std::floor(x));
    const int cellY = static_cast<int>(std::floor(y));
    const double fx = smooth(x - cellX);
    const double fy = smooth(y - cellY);
    const double top = randomUnit(cellX, cellY, seed) * (1 - fx) + randomUnit(cellX + 1, cellY, seed) * fx;
    const double bottom = randomUnit(cellX, cellY + 1, seed) * (1 - fx) + randomUnit(cellX + 1, cellY + 1, seed) * fx;
    return top * (1 - fy) + bottom * fy;
}

// Sum of octaves, scaled back to 0..1.
double fractalNoise(double x, double y, quint32 seed, int octaves)
{
    // Each octave has twice the frequency and half the weight of the one before. With four octaves
    // the weights add up to 1 + 0.5 + 0.25 + 0.125 = 1.875, and dividing by that sum brings the
    // result back into 0..1. At least one octave is required, otherwise this divides zero by zero.
    double sum = 0;
    double weight = 0;
    double amplitude = 1;
    double frequency = 1;
    for (int octave = 0; octave < octaves; ++octave) {
        // The seed moves on with each octave so that the finer layers do not repeat the hashes of
        // the coarse one, which would show up as a pattern near the origin.
        sum += amplitude * valueNoise(x * frequency, y * frequency, seed + static_cast<quint32>(octave) * 101u);
        weight += amplitude;
        amplitude *= 0.5;
        frequency *= 2;
    }
    return sum / weight;
}

// Rounds to nearest and clamps, so callers can let lighting or grain push a channel past either
// end without wrapping round to the opposite brightness.
int toChannel(double value)
{
    return std::clamp(static_cast<int>(std::lround(value)), 0, 255);
}

// Linear mix of all four channels, alpha included. The clamp on t matters: parchmentAt passes
// weights up to 1.2 and relies on them stopping at the second colour. Halfway between red 201 and
// 242 is 221.5, which rounds to 222.
QColor blend(const QColor &from, const QColor &to, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return QColor(toChannel(from.red() + (to.red() - from.red()) * t),
        toChannel(from.green() + (to.green() - from.green()) * t),
        toChannel(from.blue() + (to.blue() - from.blue()) * t),
        toChannel(from.alpha() + (to.alpha() - from.alpha()) * t));
}

// Multiplies the colour channels and leaves alpha alone. Factors above 1 brighten until a channel
// stops at 255, after which the hue shifts.
QColor scaled(const QColor &colour, double factor)
{
    return QColor(toChannel(colour.red() * factor), toChannel(colour.green() * factor),
        toChannel(colour.blue() * factor), colour.alpha());
}

// Lightens or darkens every opaque pixel a little, like grain in wood or paper.
void addGrain(QImage &image, quint32 seed, double strength)
{
    // Expects a 32-bit image with premultiplied alpha, because the pixels are rewritten in place
    // as raw QRgb values. The painter that drew the image must be finished first.
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            if (qAlpha(pixel) == 0)
                continue;
            const double fine = randomUnit(x, y, seed) - 0.5;
            // The streaks are stretched six times wider than high, so they read as horizontal
            // fibres. Both noise terms lie within half a unit of zero, hence the factor stays
            // within 1 ± strength: 0.94 to 1.06 for the buttons' 0.06.
            const double streak = valueNoise(x / 9.0, y / 1.5, seed + 7u) - 0.5;
            const double factor = 1.0 + strength * (fine + streak);
            const int alpha = qAlpha(pixel);
            // In a premultiplied image no channel may exceed alpha, so brightening has to stop
            // there. On a half-transparent corner pixel with alpha 128, a red of 125 times 1.06
            // would become 133 and is held at 128.
            line[x] = qRgba(std::min(toChannel(qRed(pixel) * factor), alpha),
                std::min(toChannel(qGreen(pixel) * factor), alpha), std::min(toChannel(qBlue(pixel) * factor), alpha),
                alpha);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Background: a gilded frame around aged parchment, shaped like a crested shield.

QPainterPath circle(QPointF centre, double radius)
{
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

// The rim that carries the scallops: down the left side and along the curved bottom.
QPainterPath leftRim()
{
    // Follows the same line and curve as the left side of the body in backgroundOutline, drawn in
    // the other direction. Change both together, or the scallops drift away from the edge. It
    // starts at y = 108, below the corner disc, which ends at y = 95.
    QPainterPath rim(QPointF(24, 108));
    rim.lineTo(24, 440);
    rim.cubicTo(24, 520, 170, 540, 250, 592);
    return rim;
}

// Builds the window's silhouette as a union of overlapping shapes: the body, the crest disc, the
// finial above it, the corner discs, the pendant disc and the scallops. Both the alpha shape and
// the frame's lighting come from this path, so a change here moves the gilded rim with it. The
// parts must overlap, or the window falls into separate islands; checkBackgroundShape then tests
// the result against the areas that have to be opaque or clear.
QPainterPath backgroundOutline()
{
    // The body runs clockwise from the top left corner, and its right half mirrors the left around
    // x = 250.
    QPainterPath body(QPointF(24, 72));
    body.cubicTo(90, 66, 160, 60, 214, 52);
    body.lineTo(286, 52);
    body.cubicTo(340, 60, 410, 66, 476, 72);
    body.lineTo(476, 440);
    body.cubicTo(476, 520, 330, 540, 250, 592);
    body.cubicTo(170, 540, 24, 520, 24, 440);
    body.closeSubpath();

    QPainterPath outline = body;
    outline = outline.united(circle(QPointF(250, 48), 40));
    QPolygonF finial;
    finial << QPointF(250, 2) << QPointF(262, 16) << QPointF(250, 24) << QPointF(238, 16);
    QPainterPath finialPath;
    finialPath.addPolygon(finial);
    finialPath.closeSubpath();
    outline = outline.united(finialPath);
    for (const double x : { 30.0, 470.0 })
        outline = outline.united(circle(QPointF(x, 76), 19));
    outline = outline.united(circle(QPointF(250, 580), 15));

    // Scallops: discs set a little inside the rim, every 24 pixels of its length.
    const QPainterPath rim = leftRim();
    // Maps x to backgroundWidth - x, so the right side gets exact mirror images of the left
    // scallops and the rim needs to be walked just once.
    const QTransform mirror(-1, 0, 0, 1, backgroundWidth, 0);
    const double length = rim.length();
    // Stops 30 pixels short of the rim's end, because the pendant disc already covers the bottom
    // point.
    for (double along = 0; along < length - 30; along += 24) {
        const double percent = rim.percentAtLength(along);
        const QPointF point = rim.pointAtPercent(percent);
        const double angle = rim.angleAtPercent(percent) * pi / 180.0;
        // Qt measures the tangent's angle counter-clockwise with y pointing up.
        const QPointF inward(-std::sin(angle), -std::cos(angle));
        // Going down the straight left side the tangent's angle is 270 degrees, so inward is (1,
        // 0). The first centre is then (32, 108), and its radius of 14 reaches x = 18, a bulge of
        // 6 pixels beyond the rim at x = 24.
        const QPointF centre = point + inward * 8.0;
        outline = outline.united(circle(centre, 14));
        outline = outline.united(circle(mirror.map(centre), 14));
    }
    return outline.simplified();
}

// A grid of booleans or distances over the background, possibly finer than its pixels.
template <typename Value> struct Grid
{
    // The cells are stored row by row in one vector, and width is the distance between rows.
    // Neither dimension may change after construction, since the vector is not resized with them.
    int width = 0;
    int height = 0;
    std::vector<Value> values;

    Grid(int gridWidth, int gridHeight, Value initial)
        : width(gridWidth)
        , height(gridHeight)
        , values(static_cast<size_t>(gridWidth) * gridHeight, initial)
    {
    }
    // The cast comes before the multiplication so that the product is computed in size_t. There is
    // no range check; callers loop within the grid.
    size_t index(int x, int y) const { return static_cast<size_t>(y) * width + x; }
    // Clamps the position to the nearest border cell, so sampling neighbours at the picture's edge
    // needs no special case. It returns by value, which also suits Grid<bool>, whose vector<bool>
    // has no plain references to its elements.
    Value at(int x, int y) const { return values[index(std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1))]; }
};

// Inside/outside of the outline without anti-aliasing, `scale` cells per pixel. At scale 1 this
// is the window's shape, so the mask and the picture's alpha agree exactly.
Grid<bool> rasterizeInside(const QPainterPath &outline, int scale)
{
    // The image starts fully transparent, so what the fill leaves untouched counts as outside. The
    // outline stays in window pixels and the painter's scale enlarges it, which keeps curves exact
    // at the finer resolution instead of magnifying pixel steps.
    QImage coverage(backgroundWidth * scale, backgroundHeight * scale, QImage::Format_ARGB32_Premultiplied);
    coverage.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixels are read back.
        QPainter painter(&coverage);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.scale(scale, scale);
        painter.fillPath(outline, Qt::white);
    }
    Grid<bool> inside(coverage.width(), coverage.height(), false);
    for (int y = 0; y < inside.height; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(coverage.constScanLine(y));
        for (int x = 0; x < inside.width; ++x)
            inside.values[inside.index(x, y)] = qAlpha(line[x]) >= 128;
    }
    return inside;
}

// Squared distance along one line to the nearest zero of f (lower envelope of parabolas).
void squaredDistanceAlongLine(const std::vector<double> &f, std::vector<double> &result)
{
    // Computes result[q] as the smallest (q - p)² + f[p] over all p, in linear time. Each p
    // contributes an upward parabola, and the first loop keeps those that are lowest somewhere.
    // For f = {0, far, far, 0} the parabolas at 0 and 3 survive with their boundary at 1.5, and
    // the result is 0, 1, 1, 0. The line needs at least one cell, and result must have the same
    // length as f and be a separate vector.
    const int count = static_cast<int>(f.size());
    std::vector<int> apex(count);
    // Parabola apex[k] is the lowest from boundary[k] to boundary[k + 1]. The extra element holds
    // the closing boundary when every cell keeps its own parabola.
    std::vector<double> boundary(count + 1);
    int k = 0;
    apex[0] = 0;
    boundary[0] = -1e30;
    boundary[1] = 1e30;
    for (int q = 1; q < count; ++q) {
        auto meeting = [&](int v) { return ((f[q] + double(q) * q) - (f[v] + double(v) * v)) / (2.0 * q - 2.0 * v); };
        double s = meeting(apex[k]);
        // A new parabola that crosses the last one at or before the start of its stretch hides it
        // completely, so that one is dropped. The loop cannot run below index 0, because
        // boundary[0] is -1e30 and no crossing of the values used here lies that far left.
        while (s <= boundary[k]) {
            --k;
            s = meeting(apex[k]);
        }
        ++k;
        apex[k] = q;
        boundary[k] = s;
        boundary[k + 1] = 1e30;
    }
    // The second loop reads the envelope from left to right. Since q only grows, k never has to
    // step back.
    k = 0;
    for (int q = 0; q < count; ++q) {
        while (boundary[k + 1] < q)
            ++k;
        const double offset = q - apex[k];
        result[q] = offset * offset + f[apex[k]];
    }
}

// Euclidean distance of every inside cell to the nearest outside cell, in cells.
Grid<double> distanceToOutside(const Grid<bool> &inside)
{
    // Larger than any squared distance in the grid, yet finite: subtracting two infinities when
    // parabolas meet would give NaN. A row without outside cells keeps values around this size,
    // and the column pass replaces them with a real distance from another row.
    constexpr double far = 1e12;
    Grid<double> squared(inside.width, inside.height, 0.0);
    for (size_t i = 0; i < inside.values.size(); ++i)
        squared.values[i] = inside.values[i] ? far : 0.0;

    std::vector<double> line(squared.width);
    std::vector<double> lineResult(squared.width);
    // Squared distances can be split by axis, so one pass over the rows and one over the columns
    // give the exact result. With the nearest outside cell 3 columns and 4 rows away, the row pass
    // leaves 9 in that row, the column pass makes it 9 + 16 = 25, and the root is 5.
    for (int y = 0; y < squared.height; ++y) {
        // Each row is copied out and back because the line function reads its input while it
        // writes its result.
        const auto rowStart = squared.values.begin() + static_cast<std::ptrdiff_t>(squared.index(0, y));
        std::copy_n(rowStart, squared.width, line.begin());
        squaredDistanceAlongLine(line, lineResult);
        std::copy(lineResult.begin(), lineResult.end(), rowStart);
    }
    std::vector<double> column(squared.height);
    std::vector<double> columnResult(squared.height);
    // This pass needs the squared values of the row pass, so the square root is taken here and not
    // earlier.
    for (int x = 0; x < squared.width; ++x) {
        for (int y = 0; y < squared.height; ++y)
            column[y] = squared.values[squared.index(x, y)];
        squaredDistanceAlongLine(column, columnResult);
        for (int y = 0; y < squared.height; ++y)
            squared.values[squared.index(x, y)] = std::sqrt(columnResult[y]);
    }
    return squared;
}

// Profile of the frame across its width: height and slope at a distance from the edge.
struct RimProfile
{
    // The slope is the derivative of the height with respect to distance, both in pixels. The
    // lighting works from the slope, so a new shape for the profile needs its matching derivative.
    double height;
    double slope;
};

constexpr double outerMouldingWidth = 9.0;
constexpr double grooveEnd = 10.5;
constexpr double beadWidth = 3.5;
constexpr double rimWidth = grooveEnd + beadWidth;

// Both mouldings are half sine waves. The outer one starts with slope 4π / 9, about 1.4, is level
// at its 4 pixel crest at distance 4.5 and falls by the same slope at 9. Distances slightly past
// rimWidth simply continue the bead's sine, which covers the half pixel that
// paintFrameAndParchment adds.
RimProfile rimProfileAt(double distance)
{
    if (distance < outerMouldingWidth) {
        const double phase = pi * distance / outerMouldingWidth;
        return { std::sin(phase) * 4.0, std::cos(phase) * 4.0 * pi / outerMouldingWidth };
    }
    if (distance < grooveEnd)
        return { 0.0, 0.0 };
    const double phase = pi * (distance - grooveEnd) / beadWidth;
    return { std::sin(phase) * 1.6, std::cos(phase) * 1.6 * pi / beadWidth };
}

// Gilded metal lit from the upper left; the normal comes from the profile's slope along the
// direction that leads into the picture.
QColor litGold(double slope, double gradientX, double gradientY, double wear)
{
    // The gradient is a unit vector pointing away from the nearest edge. On the left side it is
    // (1, 0), so the rising outer half of the moulding leans left, towards the light, and shines;
    // on the right side the same slope leans away and darkens.
    double nx = -slope * gradientX;
    double ny = -slope * gradientY;
    double nz = 1.0;
    const double norm = std::sqrt(nx * nx + ny * ny + nz * nz);
    nx /= norm;
    ny /= norm;
    nz /= norm;
    // The y axis points down, so a negative y means light from above. The vector's length is about
    // 0.999, close enough to 1 to be used without normalizing.
    const double lx = -0.45, ly = -0.6, lz = 0.66;
    const double diffuse = std::max(0.0, nx * lx + ny * ly + nz * lz);
    // Half-way vector between the light and a viewer straight above.
    double hx = lx, hy = ly, hz = lz + 1.0;
    const double hnorm = std::sqrt(hx * hx + hy * hy + hz * hz);
    hx /= hnorm;
    hy /= hnorm;
    hz /= hnorm;
    // The high exponent narrows the highlight to surfaces that nearly face the half-way vector,
    // which makes the gold look polished instead of chalky.
    const double specular = std::pow(std::max(0.0, nx * hx + ny * hy + nz * hz), 24.0);
    const QColor base = blend(QColor(176, 126, 48), QColor(122, 84, 34), wear);
    // The constant part keeps surfaces turned away from the light from going black. Level metal
    // has a diffuse value of 0.66 and gets 0.28 + 0.95 * 0.66, about 0.91 of its base colour,
    // before the highlight is added.
    const double light = 0.28 + 0.95 * diffuse;
    return QColor(toChannel(base.red() * light + 255 * specular * 0.75),
        toChannel(base.green() * light + 236 * specular * 0.75),
        toChannel(base.blue() * light + 190 * specular * 0.75));
}

// Layers noise of several sizes for one pixel, each with its own seed so that the patterns do not
// line up. The result depends on the position alone, so pixels can be drawn in any order.
QColor parchmentAt(int x, int y)
{
    // This value sets the blend weight to between 0.25 and 1.2. Above roughly 0.79 the blend stops
    // at the light tone, which leaves even, pale patches between the mottled ones.
    const double broad = fractalNoise(x / 110.0, y / 110.0, 11u, 4);
    const double fibres = valueNoise(x / 40.0, y / 3.0, 23u);
    const double speckle = randomUnit(x, y, 31u);
    // Stains begin where this noise exceeds 0.58, and their weight grows from zero there, so the
    // blotches fade in without a hard edge. Even at the highest noise value the weight is about
    // 0.76, and some paper still shows through.
    const double stains = fractalNoise(x / 55.0, y / 55.0, 47u, 3);
    QColor colour = blend(QColor(201, 168, 112), QColor(242, 227, 188), 0.25 + broad * 0.95);
    colour = scaled(colour, 0.97 + 0.05 * fibres + 0.03 * (speckle - 0.5));
    // Faint brown blotches where the old paper took damp.
    if (stains > 0.58)
        colour = blend(colour, QColor(166, 120, 64), (stains - 0.58) * 1.8);
    return colour;
}

// The frame's lighting follows a distance field four times finer than the pixels, so its
// mouldings run smoothly along slanted and curved edges instead of in steps.
constexpr int distanceScale = 4;

// Writes every pixel of the image, so the caller may pass it uninitialized. `inside` must be the
// scale 1 raster of the same outline: it decides which pixels exist, while the finer distance
// field decides how they look.
void paintFrameAndParchment(QImage &image, const Grid<bool> &inside, const QPainterPath &outline)
{
    const Grid<double> fine = distanceToOutside(rasterizeInside(outline, distanceScale));
    for (int y = 0; y < backgroundHeight; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < backgroundWidth; ++x) {
            if (!inside.at(x, y)) {
                line[x] = 0;
                continue;
            }
            // Takes a cell near the middle of the pixel's 4 by 4 block: pixel 10 covers cells 40
            // to 43 and reads cell 42. The distance is divided by the scale afterwards, because
            // the profile widths are in pixels.
            const int fineX = x * distanceScale + distanceScale / 2;
            const int fineY = y * distanceScale + distanceScale / 2;
            const double d = fine.at(fineX, fineY) / distanceScale;
            QColor colour;
            // A dark line about one pixel wide separates the gold from whatever lies behind the
            // window.
            if (d < 1.2) {
                colour = QColor(38, 22, 8);
            } else if (d < rimWidth + 0.5) {
                // Differences across four cells give the direction in which the distance grows. At
                // the last row or column the outer sample lies past the grid, and at() clamps it.
                double gx = fine.at(fineX + 2, fineY) - fine.at(fineX - 2, fineY);
                double gy = fine.at(fineX, fineY + 2) - fine.at(fineX, fineY - 2);
                const double norm = std::hypot(gx, gy);
                // Where two edges are equally near, the differences cancel out. Dividing by that
                // tiny length would give a random direction, so the gradient is left near zero and
                // the metal is lit as if it were level.
                if (norm > 1e-6) {
                    gx /= norm;
                    gy /= norm;
                }
                const RimProfile profile = rimProfileAt(d);
                const double wear = fractalNoise(x / 14.0, y / 14.0, 61u, 3);
                colour = litGold(profile.slope, gx, gy, wear);
                // The flat groove would otherwise come out as plain lit gold, so it gets a fixed
                // dark brown. This stands before the scaling below so that the groove receives the
                // same speckle as the metal.
                if (d >= outerMouldingWidth && d < grooveEnd)
                    colour = QColor(58, 36, 14);
                colour = scaled(colour, 0.94 + 0.12 * randomUnit(x, y, 67u));
            } else {
                colour = parchmentAt(x, y);
                // Shadow of the frame on the paper, and the darker, handled edges.
                const double fromRim = d - rimWidth;
                // Two shadows add up: a strong one that fades within a few pixels and a weak one
                // that reaches far in. Half a pixel from the rim the paper keeps about 0.42 of its
                // brightness, and 22 pixels in about 0.92.
                const double shade = 1.0 - 0.45 * std::exp(-fromRim / 2.5) - 0.22 * std::exp(-fromRim / 22.0);
                colour = scaled(colour, shade);
            }
            line[x] = colour.rgb();
        }
    }
}

// Sixteen corners, 22.5 degrees apart, alternate between the two radii. The first angle is -90
// degrees, which points up because y grows downwards.
QPainterPath eightPointedStar(QPointF centre, double outer, double inner)
{
    QPainterPath star;
    for (int point = 0; point < 16; ++point) {
        const double radius = (point % 2 == 0) ? outer : inner;
        const double angle = -pi / 2 + point * pi / 8;
        const QPointF corner = centre + QPointF(std::cos(angle), std::sin(angle)) * radius;
        if (point == 0)
            star.moveTo(corner);
        else
            star.lineTo(corner);
    }
    star.closeSubpath();
    return star;
}

// The positions are in the painter's coordinates and not relative to a shape, so callers pass the
// top and bottom of what they fill. The quick change between 0.45 and 0.55 imitates the horizon
// line reflected in polished metal.
QLinearGradient goldGradient(double top, double bottom)
{
    QLinearGradient gradient(0, top, 0, bottom);
    gradient.setColorAt(0.0, QColor(255, 244, 196));
    gradient.setColorAt(0.45, QColor(236, 190, 84));
    gradient.setColorAt(0.55, QColor(196, 140, 44));
    gradient.setColorAt(1.0, QColor(118, 76, 20));
    return gradient;
}

// The gradient's centre and the white glint sit towards the upper left, matching the light on the
// frame. The painter is left without a pen and with a translucent white brush, so whoever draws
// next has to set both.
void paintGem(QPainter &painter, QPointF centre, double radius, const QColor &light, const QColor &deep)
{
    QRadialGradient body(centre + QPointF(-radius * 0.3, -radius * 0.35), radius * 1.3);
    body.setColorAt(0.0, light);
    body.setColorAt(0.55, blend(light, deep, 0.6));
    body.setColorAt(1.0, deep);
    painter.setPen(QPen(QColor(60, 36, 10), 1.2));
    painter.setBrush(body);
    painter.drawEllipse(centre, radius, radius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 200));
    painter.drawEllipse(centre + QPointF(-radius * 0.35, -radius * 0.4), radius * 0.28, radius * 0.2);
}

// The enamelled disc with its gold star and gem, `scale` times its size on the background.
void paintMedallion(QPainter &painter, QPointF centre, double scale)
{
    // Offsets, radii and pen widths all grow with the scale, so the icon at scale 4 keeps the
    // proportions of the crest at scale 1.
    QRadialGradient enamel(centre + QPointF(-6, -8) * scale, 34 * scale);
    enamel.setColorAt(0.0, QColor(176, 40, 36));
    enamel.setColorAt(1.0, QColor(70, 8, 8));
    painter.setPen(QPen(QColor(48, 26, 8), 1.5 * scale));
    painter.setBrush(enamel);
    painter.drawEllipse(centre, 26.5 * scale, 26.5 * scale);

    painter.setPen(QPen(QColor(70, 40, 10), 1.0 * scale));
    painter.setBrush(goldGradient(centre.y() - 22 * scale, centre.y() + 22 * scale));
    painter.drawPath(eightPointedStar(centre, 22 * scale, 9 * scale));
    paintGem(painter, centre, 7 * scale, QColor(190, 255, 200), QColor(12, 84, 40));
}

// These centres repeat the ones in backgroundOutline, so a disc moved there needs its ornament
// moved here. The crest disc has a radius of 40 and the rim takes 14 of it, which leaves 26 for a
// medallion of radius 26.5.
void paintCrest(QPainter &painter)
{
    paintMedallion(painter, QPointF(250, 48), 1);

    // Small studs on the finial and the pendant.
    paintGem(painter, QPointF(250, 15), 3.2, QColor(255, 190, 180), QColor(110, 10, 10));
    paintGem(painter, QPointF(250, 580), 5.5, QColor(255, 190, 180), QColor(110, 10, 10));
    for (const double x : { 30.0, 470.0 })
        paintGem(painter, QPointF(x, 76), 5.0, QColor(190, 255, 200), QColor(12, 84, 40));
}

// The size is in pixels, so the title does not change with the screen's resolution setting; a
// fraction is cut off. Without the named family Qt chooses another serif font, and the title's
// look then depends on what is installed.
QFont titleFont(double pixelSize)
{
    QFont font(QStringLiteral("DejaVu Serif"));
    font.setStyleHint(QFont::Serif, QFont::PreferOutline);
    font.setBold(true);
    font.setPixelSize(static_cast<int>(pixelSize));
    return font;
}

// The game's name, its capital larger, filled with gold over a dark outline and a soft shadow.
// Returns the horizontal extent, so the flourishes can sit beside it.
QPair<double, double> paintTitle(QPainter &painter)
{
    const QString capital = QStringLiteral("V");
    const QString rest = QStringLiteral("ellamoria");
    const QFont capitalFont = titleFont(64);
    const QFont restFont = titleFont(46);
    // The 3 pixels taken off pull the small letters under the arms of the capital. The same
    // reduced advance is used for centring and for placing the rest, so the title stays centred.
    const double capitalAdvance = QFontMetricsF(capitalFont).horizontalAdvance(capital) - 3;
    const double restAdvance = QFontMetricsF(restFont).horizontalAdvance(rest);
    const double left = (backgroundWidth - capitalAdvance - restAdvance) / 2.0;
    const double baseline = 134;

    QPainterPath title;
    title.addText(left, baseline, capitalFont, capital);
    title.addText(left + capitalAdvance, baseline, restFont, rest);
    // With the default odd-even rule, places where two glyph outlines overlap would become holes.
    title.setFillRule(Qt::WindingFill);
    const QRectF bounds = title.boundingRect();

    painter.setBrush(Qt::NoBrush);
    // Four strokes, 8, 6, 4 and 2 pixels wide, lie on top of each other with low opacity. The
    // middle collects all four and the rim just one, which gives a soft edge without a blur
    // filter.
    for (int spread = 4; spread >= 1; --spread) {
        painter.setPen(QPen(QColor(60, 30, 6, 34), spread * 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(title.translated(2.5, 3.5));
    }
    // The pale halo is wider than the dark outline that follows, so a light border remains between
    // the letters and the parchment. The order matters: each later step covers the middle of the
    // one before.
    painter.setPen(QPen(QColor(255, 248, 226, 170), 6.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(title);
    painter.setPen(QPen(QColor(44, 22, 4), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(goldGradient(bounds.top(), bounds.bottom()));
    painter.drawPath(title);
    // A thin light line inside each letter's top edge catches the light.
    painter.setPen(QPen(QColor(255, 250, 220, 150), 0.8));
    painter.setBrush(Qt::NoBrush);
    // Clipping the shifted copy against the title keeps the light line from spilling below the
    // letters.
    painter.drawPath(title.translated(0, 0.8).intersected(title));
    return { bounds.left(), bounds.right() };
}

// A scrolled flourish that grows out of a point and curls away from it; mirrored for the right.
QPainterPath flourish(QPointF start, double direction, double size)
{
    // Control points are given as fractions of the size, and direction -1 mirrors them in x. With
    // size 48 and direction -1, the offset (0.82, -0.08) lands 39.36 pixels to the left of the
    // start and 3.84 above it.
    auto at = [&](double dx, double dy) { return start + QPointF(direction * dx * size, dy * size); };
    QPainterPath path(at(0, 0));
    path.cubicTo(at(0.25, -0.28), at(0.6, -0.32), at(0.82, -0.08));
    path.cubicTo(at(0.98, 0.1), at(0.86, 0.32), at(0.7, 0.28));
    path.cubicTo(at(0.58, 0.24), at(0.6, 0.1), at(0.7, 0.1));
    path.moveTo(at(0, 0));
    path.cubicTo(at(0.3, 0.22), at(0.5, 0.5), at(0.34, 0.62));
    path.cubicTo(at(0.24, 0.7), at(0.14, 0.58), at(0.22, 0.52));
    return path;
}

// Three strokes from wide to narrow make a rounded wire: a dark edge 1 pixel wider on each side,
// the gold, and a thin highlight shifted to the upper left. For width 2.2 they are 4.2, 2.2 and
// 0.77 pixels wide.
void strokeGilded(QPainter &painter, const QPainterPath &path, double width)
{
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(52, 28, 6), width + 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
    painter.setPen(QPen(QColor(214, 162, 66), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
    painter.setPen(QPen(QColor(255, 236, 170), width * 0.35, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path.translated(-0.4, -0.4));
}

QPainterPath diamond(QPointF centre, double halfWidth, double halfHeight)
{
    QPainterPath path;
    path.moveTo(centre + QPointF(0, -halfHeight));
    path.lineTo(centre + QPointF(halfWidth, 0));
    path.lineTo(centre + QPointF(0, halfHeight));
    path.lineTo(centre + QPointF(-halfWidth, 0));
    path.closeSubpath();
    return path;
}

// The gradient spans the shape's own bounds, so small and large ornaments show the full run from
// light to dark. Parts put into one path share one gradient.
void paintGildedShape(QPainter &painter, const QPainterPath &shape)
{
    const QRectF bounds = shape.boundingRect();
    painter.setPen(QPen(QColor(52, 28, 6), 1.2));
    painter.setBrush(goldGradient(bounds.top(), bounds.bottom()));
    painter.drawPath(shape);
}

void paintTitleOrnaments(QPainter &painter, double titleLeft, double titleRight)
{
    strokeGilded(painter, flourish(QPointF(titleLeft - 6, 122), -1, 48), 2.2);
    strokeGilded(painter, flourish(QPointF(titleRight + 6, 122), 1, 48), 2.2);

    // Divider under the title: a tapering rule with a jewel in its middle.
    QPainterPath rule;
    // Both halves of the rule mirror each other around x = 250. Their blunt inner ends at 230 and
    // 270 are hidden by the small diamonds drawn last at 232 and 268.
    const double y = 146.5;
    rule.moveTo(84, y);
    rule.quadTo(164, y - 3.5, 230, y - 1.5);
    rule.lineTo(230, y + 1.5);
    rule.quadTo(164, y + 3.5, 84, y);
    rule.moveTo(416, y);
    rule.quadTo(336, y - 3.5, 270, y - 1.5);
    rule.lineTo(270, y + 1.5);
    rule.quadTo(336, y + 3.5, 416, y);
    paintGildedShape(painter, rule);
    paintGildedShape(painter, diamond(QPointF(250, y), 15, 5.5));
    paintGem(painter, QPointF(250, y), 2.8, QColor(190, 255, 200), QColor(12, 84, 40));
    for (const double x : { 232.0, 268.0 })
        paintGildedShape(painter, diamond(QPointF(x, y), 2.5, 2.5));
}

// A gilded, recessed surround for the news view; the view itself covers its inside.
void paintNewsSurround(QPainter &painter)
{
    // Narrower at the bottom, where the first button follows closely.
    const QRectF outer = QRectF(newsFrameArea).adjusted(-5.5, -5.5, 5.5, 3.5);
    painter.setPen(QPen(QColor(44, 24, 6), 1.5));
    QLinearGradient rim(0, outer.top(), 0, outer.bottom());
    rim.setColorAt(0.0, QColor(246, 214, 132));
    rim.setColorAt(0.5, QColor(190, 136, 52));
    rim.setColorAt(1.0, QColor(120, 78, 22));
    painter.setBrush(rim);
    painter.drawRoundedRect(outer, 7, 7);
    // Larger than the news frame by 1.5 pixels on each side, so a dark lip stays visible around
    // the view.
    const QRectF inner = QRectF(newsFrameArea).adjusted(-1.5, -1.5, 1.5, 1.5);
    QLinearGradient well(0, inner.top(), 0, inner.bottom());
    well.setColorAt(0.0, QColor(34, 20, 8));
    well.setColorAt(1.0, QColor(70, 46, 22));
    painter.setPen(QPen(QColor(60, 34, 8), 1.0));
    painter.setBrush(well);
    painter.drawRoundedRect(inner, 4, 4);
    for (const QPointF &corner : { outer.topLeft(), outer.topRight(), outer.bottomLeft(), outer.bottomRight() }) {
        // Moves each stud from its corner towards the middle of the surround. Which way that is
        // follows from comparing the corner with (250, 240), so the news frame has to contain that
        // point.
        const QPointF inset(corner.x() < 250 ? 3.5 : -3.5, corner.y() < 240 ? 3.5 : -3.5);
        paintGem(painter, corner + inset, 4.2, QColor(255, 190, 180), QColor(110, 10, 10));
    }
}

// A heraldic banner hanging from a gilded rod, on each side of the buttons.
void paintBanner(QPainter &painter, double centreX)
{
    // The cloth's lower edge is cut upwards in the middle by `notch`, from 444 to 428, which gives
    // two tails. Everything is placed relative to centreX, so both banners come out the same, with
    // the same light.
    const double halfWidth = 19;
    const double top = 338;
    const double bottom = 444;
    const double notch = 16;
    QPainterPath cloth;
    cloth.moveTo(centreX - halfWidth, top);
    cloth.lineTo(centreX + halfWidth, top);
    cloth.lineTo(centreX + halfWidth, bottom);
    cloth.lineTo(centreX, bottom - notch);
    cloth.lineTo(centreX - halfWidth, bottom);
    cloth.closeSubpath();

    // Shadow on the parchment first.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(60, 34, 10, 70));
    painter.drawPath(cloth.translated(3, 3));

    QLinearGradient folds(centreX - halfWidth, 0, centreX + halfWidth, 0);
    folds.setColorAt(0.0, QColor(86, 12, 12));
    folds.setColorAt(0.3, QColor(150, 28, 26));
    folds.setColorAt(0.55, QColor(118, 18, 18));
    folds.setColorAt(0.8, QColor(156, 32, 28));
    folds.setColorAt(1.0, QColor(78, 10, 10));
    painter.setPen(QPen(QColor(40, 8, 4), 1.2));
    painter.setBrush(folds);
    painter.drawPath(cloth);

    // Gold trim just inside the edge.
    QPainterPath trim;
    const double inset = 4;
    // The trim is left open at the top, just below the place where the rod crosses the cloth.
    trim.moveTo(centreX - halfWidth + inset, top + 3);
    trim.lineTo(centreX - halfWidth + inset, bottom - 7);
    trim.lineTo(centreX, bottom - notch - 5);
    trim.lineTo(centreX + halfWidth - inset, bottom - 7);
    trim.lineTo(centreX + halfWidth - inset, top + 3);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(226, 176, 72), 1.4));
    painter.drawPath(trim);

    const QPointF emblem(centreX, top + 42);
    painter.setPen(QPen(QColor(70, 40, 10), 0.8));
    painter.setBrush(goldGradient(emblem.y() - 12, emblem.y() + 12));
    painter.drawPath(eightPointedStar(emblem, 12, 5));
    paintGem(painter, emblem, 3, QColor(190, 255, 200), QColor(12, 84, 40));

    // The rod with its knobs.
    painter.setPen(QPen(QColor(52, 28, 6), 1.0));
    // Drawn after the cloth, so that the rod, from y = 334 to 340, covers its upper edge at 338.
    painter.setBrush(goldGradient(top - 4, top + 3));
    painter.drawRoundedRect(QRectF(centreX - halfWidth - 5, top - 4, 2 * halfWidth + 10, 6), 3, 3);
    for (const double x : { centreX - halfWidth - 7, centreX + halfWidth + 7 }) {
        painter.setBrush(goldGradient(top - 6, top + 4));
        painter.drawEllipse(QPointF(x, top - 1), 4, 4);
    }
}

void paintLowerOrnaments(QPainter &painter)
{
    paintBanner(painter, 76);
    paintBanner(painter, 424);
    // QRect::right() is the last column inside the rectangle, one less than its edge. Hence +9 on
    // the right and -8 on the left both leave a gap of 8 pixels.
    strokeGilded(painter, flourish(QPointF(quitButtonArea.left() - 8, 500), -1, 44), 1.8);
    strokeGilded(painter, flourish(QPointF(quitButtonArea.right() + 9, 500), 1, 44), 1.8);

    // Pendant under the last button.
    QPainterPath stem;
    // The stem ends at y = 534, one pixel below the diamond's top at 533, so the diamond painted
    // next hides its end.
    stem.moveTo(250, 522);
    stem.lineTo(250, 534);
    strokeGilded(painter, stem, 1.6);
    paintGildedShape(painter, diamond(QPointF(250, 548), 11, 15));
    paintGem(painter, QPointF(250, 548), 4.5, QColor(255, 190, 180), QColor(110, 10, 10));
}

// Rasterizes the outline once and uses that grid both to paint and to fix the alpha at the end.
// Ornaments go on top of the frame and parchment, and the title comes before its flourishes
// because they need its measured extent.
QImage drawBackground()
{
    const QPainterPath outline = backgroundOutline();
    const Grid<bool> inside = rasterizeInside(outline, 1);

    QImage image(backgroundWidth, backgroundHeight, QImage::Format_ARGB32);
    paintFrameAndParchment(image, inside, outline);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        paintCrest(painter);
        const auto [titleLeft, titleRight] = paintTitle(painter);
        paintTitleOrnaments(painter, titleLeft, titleRight);
        paintNewsSurround(painter);
        paintLowerOrnaments(painter);
    }
    // The shape is decided by the outline alone: fully opaque inside, fully clear outside.
    for (int y = 0; y < backgroundHeight; ++y) {
        // Smoothed strokes can leave partly transparent pixels beyond the outline; those are
        // cleared here. Run this after all painting, otherwise the alpha no longer matches the
        // shape.
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < backgroundWidth; ++x) {
            if (inside.at(x, y))
                line[x] = line[x] | 0xff000000u;
            else
                line[x] = 0;
        }
    }
    return image;
}

// The window's shape must hold every widget and leave the chosen points clear.
QString checkBackgroundShape(const QImage &background)
{
    // Returns an empty string when the shape is right, or a message about the first wrong pixel.
    // QRect's bottom() and right() belong to the rectangle, hence the <= in the loops. The alpha
    // must be exactly 255 or 0; anything between counts as a failure.
    for (const QRect &area :
        { playButtonArea, updateButtonArea, optionsButtonArea, quitButtonArea, newsFrameArea, progressBarsArea }) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (qAlpha(background.pixel(x, y)) != 255)
                    return QStringLiteral("the background is not opaque at (%1, %2)").arg(x).arg(y);
            }
        }
    }
    for (const QRect &area : transparentAreas) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (qAlpha(background.pixel(x, y)) != 0)
                    return QStringLiteral("the background is not clear at (%1, %2)").arg(x).arg(y);
            }
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Buttons: a bevelled frame around a light face, drawn at the button's size because the style
// sheets tile the picture.

struct ButtonLook
{
    // The looks below fill these fields by position, so moving or inserting a field silently
    // shifts their colours.
    QColor outline;
    QColor bevelLight;
    QColor bevelMiddle;
    QColor bevelDark;
    QColor faceTop;
    QColor faceBottom;
    QColor ornament;
    QColor glow; // invalid for no glow
    // Differs between the looks, so that each gets its own grain pattern.
    quint32 seed;
};

QImage drawButton(QSize size, const ButtonLook &look)
{
    // Premultiplied, because addGrain limits the channels by alpha on that assumption. What lies
    // outside the rounded corners stays transparent.
    QImage face(size, QImage::Format_ARGB32_Premultiplied);
    face.fill(Qt::transparent);
    const QRectF bounds(0, 0, size.width(), size.height());
    {
        QPainter painter(&face);
        painter.setRenderHint(QPainter::Antialiasing, true);

        painter.setPen(Qt::NoPen);
        painter.setBrush(look.outline);
        painter.drawRoundedRect(bounds, 6, 6);

        QLinearGradient bevel(0, 1, 0, size.height() - 1);
        bevel.setColorAt(0.0, look.bevelLight);
        bevel.setColorAt(0.5, look.bevelMiddle);
        bevel.setColorAt(1.0, look.bevelDark);
        painter.setBrush(bevel);
        // Each rounded rectangle covers the middle of the one before and leaves a ring of it: 1
        // pixel of outline, then 2.5 pixels of bevel before the face begins.
        painter.drawRoundedRect(bounds.adjusted(1, 1, -1, -1), 5, 5);

        const QRectF faceRect = bounds.adjusted(3.5, 3.5, -3.5, -3.5);
        QLinearGradient light(0, faceRect.top(), 0, faceRect.bottom());
        light.setColorAt(0.0, look.faceTop);
        light.setColorAt(0.45, blend(look.faceTop, look.faceBottom, 0.3));
        light.setColorAt(1.0, look.faceBottom);
        painter.setPen(QPen(scaled(look.bevelDark, 0.7), 1.0));
        painter.setBrush(light);
        painter.drawRoundedRect(faceRect, 3, 3);

        if (look.glow.isValid()) {
            painter.setBrush(Qt::NoBrush);
            // Keeps the outermost ring from tinting the face's dark border and the bevel.
            painter.setClipRect(faceRect.adjusted(0.5, 0.5, -0.5, -0.5));
            for (int ring = 0; ring < 5; ++ring) {
                QColor glow = look.glow;
                // The rings move inwards one pixel at a time with alpha 150, 120, 90, 60 and 30,
                // so the glow fades towards the text. More than six rings would make the alpha
                // negative.
                glow.setAlpha(150 - ring * 30);
                painter.setPen(QPen(glow, 1.0));
                painter.drawRoundedRect(faceRect.adjusted(1 + ring, 1 + ring, -1 - ring, -1 - ring), 3, 3);
            }
            painter.setClipping(false);
        }

        // A shine along the top of the face.
        painter.setPen(QPen(QColor(255, 255, 255, 110), 1.0));
        painter.drawLine(
            QPointF(faceRect.left() + 4, faceRect.top() + 1.5), QPointF(faceRect.right() - 4, faceRect.top() + 1.5));

        // Gilded studs at both ends, clear of the centred text.
        for (const double x : { 12.0, size.width() - 12.0 }) {
            const QPointF centre(x, size.height() / 2.0);
            painter.setPen(QPen(scaled(look.ornament, 0.35), 1.0));
            QLinearGradient stud(0, centre.y() - 6, 0, centre.y() + 6);
            stud.setColorAt(0.0, blend(look.ornament, Qt::white, 0.55));
            stud.setColorAt(1.0, scaled(look.ornament, 0.6));
            painter.setBrush(stud);
            painter.drawPath(diamond(centre, 5, 7));
        }
        // At 20.5 a one pixel pen covers exactly the column from 20 to 21, which keeps the line
        // sharp under antialiasing.
        painter.setPen(QPen(scaled(look.ornament, 0.8), 1.0));
        for (const double x : { 20.5, size.width() - 20.5 })
            painter.drawLine(QPointF(x, 9), QPointF(x, size.height() - 9));
    }
    // Comes after the painter's block, since it edits the pixels directly, and before the
    // conversion, since it needs premultiplied values.
    addGrain(face, look.seed, 0.06);
    return face.convertToFormat(QImage::Format_ARGB32);
}

// The five looks share one drawing routine and differ in nothing but colours, glow and grain. Both
// hover looks lighten their base look and add the same green glow; the disabled look uses greyed
// tones without a glow.
const ButtonLook normalButton { QColor(52, 30, 10), QColor(250, 226, 150), QColor(200, 150, 62), QColor(122, 80, 24),
    QColor(252, 242, 214), QColor(230, 206, 152), QColor(206, 152, 58), QColor(), 101u };
const ButtonLook hoverButton { QColor(52, 30, 10), QColor(255, 240, 180), QColor(226, 178, 80), QColor(148, 104, 36),
    QColor(255, 253, 236), QColor(240, 230, 184), QColor(232, 184, 80), QColor(96, 196, 84), 103u };
const ButtonLook quitButton { QColor(44, 10, 6), QColor(214, 120, 100), QColor(146, 40, 32), QColor(82, 16, 12),
    QColor(246, 222, 204), QColor(220, 174, 150), QColor(186, 72, 52), QColor(), 107u };
const ButtonLook quitHoverButton { QColor(44, 10, 6), QColor(236, 150, 126), QColor(176, 58, 44), QColor(104, 24, 18),
    QColor(255, 240, 226), QColor(238, 204, 182), QColor(212, 96, 70), QColor(96, 196, 84), 109u };
const ButtonLook disabledButton { QColor(66, 58, 48), QColor(196, 186, 166), QColor(144, 132, 114), QColor(98, 88, 74),
    QColor(222, 214, 200), QColor(190, 180, 164), QColor(150, 138, 118), QColor(), 113u };

// ---------------------------------------------------------------------------------------------
// Progress bars: an empty groove, and the tile that fills it chunk by chunk.

QImage drawEmptyBar()
{
    const QSize size(260, 20);
    QImage bar(size, QImage::Format_ARGB32);
    // Brightness rises from 0.55 in row 0 to 0.88 in row 3, jumps to 1.0 in row 4 and sinks slowly
    // to 0.82 in the last row.
    for (int y = 0; y < size.height(); ++y) {
        // Deepest under the top edge, where the groove's lip casts its shadow.
        const double depth = y < 4 ? 0.55 + 0.11 * y : 1.0 - 0.012 * (y - 4);
        for (int x = 0; x < size.width(); ++x) {
            const double grain = valueNoise(x / 7.0, y / 1.2, 131u);
            QColor colour = scaled(QColor(78, 50, 22), depth * (0.88 + 0.2 * grain));
            // A faint gleam near the bottom of the groove: rows 13, 14 and 15 move 8, 16 and 24
            // percent towards pale gold, and row 16 ends it abruptly.
            if (y >= 13 && y <= 15)
                colour = blend(colour, QColor(238, 187, 101), 0.08 * (y - 12));
            bar.setPixel(x, y, colour.rgb());
        }
    }
    return bar;
}

QImage drawBarChunk()
{
    const QSize size(16, 20);
    QImage chunk(size, QImage::Format_ARGB32);
    // The gradient covers the upper 16 rows. The last four keep the fill below, which is the
    // gradient's end colour, so no line shows where they meet.
    QLinearGradient amber(0, 0, 0, 16);
    amber.setColorAt(0.0, QColor(255, 238, 170));
    amber.setColorAt(0.22, QColor(252, 214, 110));
    amber.setColorAt(0.5, QColor(232, 164, 46));
    amber.setColorAt(1.0, QColor(150, 86, 14));
    chunk.fill(QColor(150, 86, 14));
    {
        QPainter painter(&chunk);
        painter.fillRect(QRectF(0, 0, size.width(), 16), amber);
        // Highlight band, lighter left edge and a dark seam so the chunks read as segments.
        painter.fillRect(QRectF(1, 2, size.width() - 3, 3), QColor(255, 255, 235, 90));
        painter.fillRect(QRectF(0, 0, 1, size.height()), QColor(255, 240, 190, 120));
        // The seam takes the last column and a weaker one beside it. With the lighter first column
        // of the next tile, each joint looks like a raised edge.
        painter.fillRect(QRectF(size.width() - 1, 0, 1, size.height()), QColor(90, 46, 6, 200));
        painter.fillRect(QRectF(size.width() - 2, 0, 1, size.height()), QColor(120, 66, 10, 90));
    }
    return chunk;
}

// The crest of the background alone, large: the game's icon in desktop menus.
QImage drawIcon()
{
    // The gold disc has a radius of 122 and a 4 pixel pen, so it reaches 124 from the centre and
    // stays clear of the picture's border at 128. The medallion at scale 4 has a radius of 106 and
    // leaves a gold ring around it.
    QImage icon(256, 256, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(128, 128);
    painter.setPen(QPen(QColor(70, 40, 10), 4));
    painter.setBrush(goldGradient(6, 250));
    painter.drawEllipse(centre, 122, 122);
    paintMedallion(painter, centre, 4);
    return icon;
}

// ---------------------------------------------------------------------------------------------

QJsonArray jsonRect(const QRect &rect)
{
    // The order is x, y, width, height, as the help text of the geometry option promises; the last
    // two are sizes and not the far corner.
    return { rect.x(), rect.y(), rect.width(), rect.height() };
}

// The window's layout for programs that click it: sizes and places in window pixels, the news
// view's place included (the window puts it inside its frame).
QByteArray layoutJson()
{
    using namespace LauncherGeometry;
    // The keys are part of the output that other programs read, so renaming one breaks them even
    // though this tool still builds.
    const QJsonObject widgets {
        { QStringLiteral("boutonJouer"), jsonRect(boutonJouer) },
        { QStringLiteral("boutonMiseAJour"), jsonRect(boutonMiseAJour) },
        { QStringLiteral("boutonOptions"), jsonRect(boutonOptions) },
        { QStringLiteral("boutonQuitter"), jsonRect(boutonQuitter) },
        { QStringLiteral("cadreNouvelles"), jsonRect(cadreNouvelles) },
        { QStringLiteral("pageNouvelles"), jsonRect(pageNouvelles.translated(cadreNouvelles.topLeft())) },
        { QStringLiteral("barreFichier"), jsonRect(barreFichier) },
        { QStringLiteral("barreTotale"), jsonRect(barreTotale) },
    };
    const QJsonObject layout {
        { QStringLiteral("window"), QJsonArray { window.width(), window.height() } },
        { QStringLiteral("widgets"), widgets },
    };
    // One compact line with a newline at the end, which suits scripts that read the output line by
    // line.
    return QJsonDocument(layout).toJson(QJsonDocument::Compact) + '\n';
}

// Returns false and fills `error` on failure; on success `error` is left as it was.
bool writePicture(const QImage &picture, const QDir &directory, const QString &name, QString &error)
{
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failure halfway
    // does not leave a truncated picture under the final name.
    QSaveFile file(directory.filePath(name));
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    // The commit is reached only if the encoding succeeded. Otherwise the file object is destroyed
    // uncommitted and the temporary data is discarded.
    if (!picture.save(&file, "PNG") || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

} // namespace

// Exit codes: 0 for success, 1 when the shape check, the directory or a file fails, and 2 for a
// wrong number of arguments.
int main(int argc, char *argv[])
{
    // The pictures are drawn off screen; a build machine has no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must come after the platform variable is set, since Qt reads it while the application is
    // constructed. The title needs this object as well, because fonts do not work without a
    // QGuiApplication.
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("draw-pictures"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Draws the launcher's pictures (Fond.png, Button1.png to Button5.png, barre.png, barre2.png) "
                       "and the game's icon (Icone.png) into a directory."));
    parser.addHelpOption();
    const QCommandLineOption geometryOption(QStringLiteral("geometry"),
        QStringLiteral("Print the window's size and its widgets' places (x, y, width, height in window pixels) as "
                       "JSON instead of drawing."));
    parser.addOption(geometryOption);
    parser.addPositionalArgument(
        QStringLiteral("directory"), QStringLiteral("Directory that receives the pictures; created if missing."));
    // Handles --help and unknown options itself and ends the program in those cases.
    parser.process(application);

    QTextStream errors(stderr);
    const QStringList arguments = parser.positionalArguments();
    if (parser.isSet(geometryOption) && arguments.isEmpty()) {
        QTextStream(stdout) << layoutJson();
        return 0;
    }
    if (arguments.size() != 1) {
        errors << "draw-pictures: expected one output directory\n\n" << parser.helpText();
        return 2;
    }
    const QDir directory(arguments.first());
    // Also succeeds when the directory already exists, and creates missing parent directories.
    if (!directory.mkpath(QStringLiteral("."))) {
        errors << "draw-pictures: cannot create " << directory.path() << '\n';
        return 1;
    }

    const QImage background = drawBackground();
    // Checked before anything is written, so a layout that no longer fits the outline stops the
    // run and leaves earlier pictures in the directory untouched.
    const QString shapeProblem = checkBackgroundShape(background);
    if (!shapeProblem.isEmpty()) {
        errors << "draw-pictures: " << shapeProblem << '\n';
        return 1;
    }

    // Button sizes come from the window's geometry, so a resized button gets a matching picture on
    // the next run.
    const QSize wideButton = LauncherGeometry::boutonJouer.size();
    const QSize narrowButton = LauncherGeometry::boutonQuitter.size();
    // All pictures are drawn into memory before the first one is written.
    const QList<QPair<QString, QImage>> pictures = {
        { QStringLiteral("Fond.png"), background },
        { QStringLiteral("Button1.png"), drawButton(wideButton, normalButton) },
        { QStringLiteral("Button2.png"), drawButton(wideButton, hoverButton) },
        { QStringLiteral("Button3.png"), drawButton(narrowButton, quitButton) },
        { QStringLiteral("Button4.png"), drawButton(narrowButton, quitHoverButton) },
        { QStringLiteral("Button5.png"), drawButton(wideButton, disabledButton) },
        { QStringLiteral("barre.png"), drawEmptyBar() },
        { QStringLiteral("barre2.png"), drawBarChunk() },
        { QStringLiteral("Icone.png"), drawIcon() },
    };
    // Stops at the first failure. Pictures written before it stay in place, so the directory can
    // then hold a mix of new and old files until a run succeeds.
    for (const auto &[name, picture] : pictures) {
        QString error;
        if (!writePicture(picture, directory, name, error)) {
            errors << "draw-pictures: " << error << '\n';
            return 1;
        }
    }
    return 0;
}
