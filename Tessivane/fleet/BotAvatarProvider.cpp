#include "Tessivane/fleet/BotAvatarProvider.h"

#include <QMutexLocker>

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
    QImage image = m_images->get(botId);
    if (!image.isNull() && requestedSize.isValid() && !requestedSize.isEmpty())
        image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (size)
        *size = image.size();
    return image;
}

} // namespace tessivane
