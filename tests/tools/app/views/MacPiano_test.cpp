#include "tools/app/views/MacPiano.h"

#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <QEvent>
#include <QImage>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tests/tools/app/views/QtApp.h"

namespace marovek::app {
namespace {

constexpr int W = 620, H = 170;

QImage render(MacPiano& w) {
  QImage img(W, H, QImage::Format_ARGB32);
  img.fill(Qt::white);
  w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

QColor mix(QColor top, double alpha, QColor under) {
  auto m = [&](int a, int b) { return int(std::lround(a * alpha + b * (1 - alpha))); };
  return QColor(m(top.red(), under.red()), m(top.green(), under.green()), m(top.blue(), under.blue()));
}

::testing::AssertionResult near(QColor got, QColor want, int tolerance = 3) {
  if (std::abs(got.red() - want.red()) <= tolerance &&
      std::abs(got.green() - want.green()) <= tolerance &&
      std::abs(got.blue() - want.blue()) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.name().toStdString() << ", want "
                                       << want.name().toStdString();
}

// A point inside key i clear of labels and of the black keys.
QPoint probe(const Piano& p, int i) {
  KeyRect r = p.rect(i, W, H);
  return p.isBlack(i) ? QPoint(int(r.midX()), int(r.maxY() * 0.3)) : QPoint(int(r.midX()), int(H * 0.7));
}

// Compares with the stored drawing; MAROVEK_UPDATE_REFERENCES=1 writes it instead.
void matchesReference(const QImage& img, const char* name) {
  QString path = QString(REFERENCE_DIR) + "/piano-" + name + ".png";
  if (getenv("MAROVEK_UPDATE_REFERENCES")) {
    ASSERT_TRUE(img.save(path));
    return;
  }
  QImage ref(path);
  ASSERT_FALSE(ref.isNull()) << path.toStdString();
  ref = ref.convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(ref.size(), img.size());
  int off = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      QColor a = img.pixelColor(x, y), b = ref.pixelColor(x, y);
      off += std::abs(a.red() - b.red()) > 40 || std::abs(a.green() - b.green()) > 40 ||
             std::abs(a.blue() - b.blue()) > 40;
    }
  EXPECT_LE(off, W * H / 200) << name << ": " << off << " pixels differ";
}

class MacPianoTest : public ::testing::Test, WithQtApp {
 protected:
  void SetUp() override {
    w.resize(W, H);
    w.onDown = [this](int k) { log.push_back(k); };
    w.onUp = [this](int k) { log.push_back(100 + k); };
  }
  MacPiano w;
  std::vector<int> log;  // k pressed, 100 + k released
};

TEST_F(MacPianoTest, DrawsEachState) {
  const QColor accent = toQColor(slotColor(2)), white(Qt::white);
  const QColor grey10 = QColor::fromRgbF(0.1f, 0.1f, 0.1f),
               grey40 = QColor::fromRgbF(0.4f, 0.4f, 0.4f);

  // No root: plain keys, the root marker on white key 0.
  Piano plain(std::nullopt, std::nullopt);
  w.setPiano(plain);
  w.setColor(accent);
  QImage img = render(w);
  EXPECT_TRUE(near(img.pixelColor(probe(plain, 2)), white));
  EXPECT_TRUE(near(img.pixelColor(probe(plain, 1)), grey10));
  KeyRect k0 = plain.rect(0, W, H);
  EXPECT_TRUE(near(img.pixelColor(int(k0.midX()), int(k0.maxY() - 3.5)), accent));
  matchesReference(img, "plain");

  // Chosen keys in the accent, white and black; one held at 75 %.
  Piano am(9, "Am");
  w.setPiano(am);
  w.setSelection({-12, -11, 0, 3});
  w.setEditable(true);
  QTest::mousePress(&w, Qt::LeftButton, {}, probe(am, 2));
  ASSERT_EQ(w.held(), 2);
  img = render(w);
  EXPECT_TRUE(near(img.pixelColor(probe(am, -12)), accent));
  EXPECT_TRUE(near(img.pixelColor(probe(am, -11)), accent));   // black, chosen
  EXPECT_TRUE(near(img.pixelColor(probe(am, 2)), mix(accent, 0.75, white)));
  EXPECT_TRUE(near(img.pixelColor(probe(am, 1)), grey10));
  matchesReference(img, "selected-held");
  QTest::mouseRelease(&w, Qt::LeftButton, {}, probe(am, 2));

  // Keys out of the scale disabled: grey 0.55 whites, grey 0.4 blacks.
  Piano c(0, "Am");
  w.setPiano(c);
  w.setSelection({});
  w.setEnabledKeys([&](int i) { return c.inScale(i).value_or(true); });
  img = render(w);
  EXPECT_TRUE(near(img.pixelColor(probe(c, 0)), white));   // C
  EXPECT_TRUE(near(img.pixelColor(probe(c, 1)), grey40));  // C♯ out of A minor
  EXPECT_TRUE(near(img.pixelColor(probe(c, 2)), white));
  EXPECT_TRUE(near(img.pixelColor(probe(c, 3)), grey40));
  matchesReference(img, "disabled");

  // Root on a black key: no marker anywhere along the bottom.
  Piano cs(1, "C#");
  w.setPiano(cs);
  w.setEnabledKeys({});
  img = render(w);
  for (int x = 0; x < W; ++x) EXPECT_FALSE(near(img.pixelColor(x, H - 4), accent, 40)) << x;
  EXPECT_TRUE(near(img.pixelColor(probe(cs, 0)), grey10));
  matchesReference(img, "black-root");
}

TEST_F(MacPianoTest, PressesPlayTheKeyWhereTheyStarted) {
  Piano cs(1, "C#m");
  w.setPiano(cs);
  w.setEditable(true);
  w.setEnabledKeys([](int i) { return i != 2; });
  w.show();
  const double u = W / cs.whiteCount();
  struct Case {
    const char* name;
    QPoint at;
    bool editable;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"a key", probe(cs, 4), true, {4, 104}},
      {"a black key", probe(cs, -12), true, {-12, 88}},
      {"the half-key edge", QPoint(int(0.1 * u), int(0.8 * H)), true, {}},
      {"a disabled key", probe(cs, 2), true, {}},
      {"not editable", probe(cs, 4), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    w.setEditable(c.editable);
    QTest::mousePress(&w, Qt::LeftButton, {}, c.at);
    QTest::mouseMove(&w, probe(cs, 7));  // sliding plays nothing else
    QTest::mouseRelease(&w, Qt::LeftButton, {}, probe(cs, 7));
    EXPECT_EQ(log, c.want);
    EXPECT_EQ(w.held(), std::nullopt);
  }

  // A press that loses the window, or a piano hidden mid-press, ends with onUp.
  w.setEditable(true);
  for (int how = 0; how < 2; ++how) {
    log.clear();
    QTest::mousePress(&w, Qt::LeftButton, {}, probe(cs, 5));
    if (how == 0) {
      QEvent deactivate(QEvent::WindowDeactivate);
      QCoreApplication::sendEvent(&w, &deactivate);
    } else {
      w.hide();
    }
    EXPECT_EQ(log, (std::vector<int>{5, 105})) << how;
    QTest::mouseRelease(&w, Qt::LeftButton, {}, probe(cs, 5));
    EXPECT_EQ(log.size(), 2u);
    w.show();
  }
}

}  // namespace
}  // namespace marovek::app

// Fontconfig keeps its caches, and libdbus the buffers of the test's bus connections, for the
// life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
