/*
 * Checks that two different items share a parent before restacking, because stackBefore() works
 * only between siblings.
 */
#include "Tessivane/ui/ItemOrder.h"

#include <QQuickItem>

namespace tessivane {

void ItemOrder::placeBefore(QQuickItem *item, QQuickItem *sibling)
{
    if (!item || !sibling || item == sibling || !item->parentItem() || item->parentItem() != sibling->parentItem())
        return;
    item->stackBefore(sibling);
}

} // namespace tessivane
