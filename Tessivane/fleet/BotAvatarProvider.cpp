#include "Tessivane/fleet/BotAvatarProvider.h"

#include <QMutexLocker>
#include <QPainter>
#include <QPainterPath>
#include <QUrlQuery>

namespace tessivane {

void BotAvatarImages::set(const QString &botId, const QImage &image)
{
    const QMutexLocker lock(&m_mutex);
    m_images.insert(botId, image);
}

QImage BotAvatarImages::get(const QString &botId) const
{
    const QMutexLocker lock(&m_mutex);
    return m_images.value(botId);
}

BotAvatarProvider::BotAvatarProvider(std::shared_ptr<const BotAvatarImages> images)
    : QQuickImageProvider(QQuickImageProvider::Image)
    , m_images(std::move(images))
{
}

QImage BotAvatarProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const QString botId = id.section(u'?', 0, 0);
    const bool round = QUrlQuery(id.section(u'?', 1)).hasQueryItem(QStringLiteral("round"));
    QImage image = m_images->get(botId);
    if (!image.isNull() && round) {
        // Filled into a square (overflow cropped) and cut to a circle.
        const int side = requestedSize.isValid() && !requestedSize.isEmpty()
                             ? std::min(requestedSize.width(), requestedSize.height())
                             : std::min(image.width(), image.height());
        const QImage filled =
            image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        QImage circle(side, side, QImage::Format_ARGB32_Premultiplied);
        circle.fill(Qt::transparent);
        QPainter painter(&circle);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addEllipse(QRectF(0, 0, side, side));
        painter.setClipPath(path);
        painter.drawImage(QPoint((side - filled.width()) / 2, (side - filled.height()) / 2), filled);
        painter.end();
        image = circle;
    } else if (!image.isNull() && requestedSize.isValid() && !requestedSize.isEmpty()) {
        image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (size)
        *size = image.size();
    return image;
}

} // namespace tessivane
