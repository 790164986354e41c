// A list that draws only the rows in view. Its items sit in a CSS grid of equal cells inside a
// scrolling pane; the rows above and below the window are the list's padding, so the scroll
// bar tells the whole length while the document holds a screenful of nodes. Nodes that leave
// the window are drawn again for the items that enter it. A screen reader hears the list as a
// list of `aria-setsize` items, each with its place; the arrow keys, Home, End, Page Up and
// Page Down move one focus stop along it, and that stop keeps the focus as rows are redrawn.
// As a `listbox` (a list driven from a field that keeps the focus, through
// aria-activedescendant) its rows are options and take no focus; the field moves the choice and
// brings it into view (`reveal`).
const OVERSCAN_ROWS = 2;
const ESTIMATED_ROW = 180;

export class VirtualList {
    // `list`: the element that holds the rows (a CSS grid); `scroller`: the pane that scrolls;
    // `make()` a new row node, `draw(node, item)` fills one for an item; `key(item)` names an
    // item across redraws; `role`: 'list', or 'listbox'.
    constructor({ list, scroller, make, draw, key, role = 'list' }) {
        Object.assign(this, { list, scroller, make, draw, key });
        this.itemRole = role === 'listbox' ? 'option' : 'listitem';
        this.stops = role !== 'listbox';
        this.items = [];
        this.stamp = undefined;
        // Rows in view, by item key; and their nodes in order.
        this.rows = new Map();
        this.spare = [];
        this.first = 0;
        this.end = 0;
        this.columns = 1;
        this.stride = ESTIMATED_ROW;
        this.measured = false;
        // The item that holds the one focus stop.
        this.activeKey = undefined;
        this.scheduled = false;
        list.setAttribute('role', role);
        list.tabIndex = -1;
        if (this.stops) {
            list.addEventListener('keydown', (e) => this.onKey(e));
            list.addEventListener('focusin', (e) => {
                const node = e.target.closest('[role=listitem]');
                if (node && node.parentNode === list && node.item !== undefined) this.activeKey = this.key(node.item);
                // Tabbed to while its stop is out of view: the stop is brought back and focused.
                if (e.target === list && !this.holding) this.focusActive();
            });
        }
        scroller.addEventListener('scroll', () => this.schedule(), { passive: true });
        if (typeof ResizeObserver === 'function') new ResizeObserver(() => this.schedule()).observe(scroller);
    }

    // New items, or a new `stamp` (whatever else the rows show): the window is drawn again, and
    // only its rows.
    set(items, stamp) {
        const redraw = stamp !== this.stamp;
        this.items = items;
        this.stamp = stamp;
        this.index = undefined;
        if (redraw) for (const node of this.rows.values()) node.drawn = undefined;
        this.update();
    }

    schedule() {
        if (this.scheduled) return;
        this.scheduled = true;
        requestAnimationFrame(() => {
            this.scheduled = false;
            this.update();
        });
    }

    indexOf(key) {
        if (key === undefined) return -1;
        if (!this.index) this.index = new Map(this.items.map((item, i) => [this.key(item), i]));
        const i = this.index.get(key);
        return i === undefined ? -1 : i;
    }

    // The grid's columns and the height of a row with its gap, read from the drawn rows.
    measure() {
        const style = getComputedStyle(this.list);
        const columns = style.gridTemplateColumns.split(' ').filter((t) => t && t !== 'none').length;
        this.columns = Math.max(1, columns);
        const node = this.list.querySelector(`[role=${this.itemRole}]`);
        if (!node) return false;
        const gap = parseFloat(style.rowGap) || 0;
        const stride = node.getBoundingClientRect().height + gap;
        const changed = !this.measured || Math.abs(stride - this.stride) > 0.5;
        this.stride = stride;
        this.measured = true;
        return changed;
    }

    // Which rows are in view (with a few beyond each edge), from the pane's scroll position.
    window() {
        const total = Math.ceil(this.items.length / this.columns);
        const view = this.scroller.getBoundingClientRect();
        // Row k starts k strides below the list's top edge, whatever its padding is now.
        const listTop = this.list.getBoundingClientRect().top - view.top;
        const from = Math.floor(-listTop / this.stride) - OVERSCAN_ROWS;
        const to = Math.ceil((view.height - listTop) / this.stride) + OVERSCAN_ROWS;
        const firstRow = Math.max(0, Math.min(total, from));
        const endRow = Math.max(firstRow, Math.min(total, to));
        return { total, firstRow, endRow };
    }

    update() {
        // A hidden pane has no size: it is drawn when it shows. A pane as tall as its list (up
        // to a limit) has none before the first rows either: those and the padding give it one.
        if (this.scroller.getClientRects().length === 0) return;
        if (this.scroller.clientHeight === 0 && this.list.childElementCount > 0) return;
        this.place();
        if (this.measure()) this.place();
    }

    place() {
        const { total, firstRow, endRow } = this.window();
        const first = firstRow * this.columns;
        const end = Math.min(this.items.length, endRow * this.columns);
        const wanted = this.items.slice(first, end);
        const keys = new Set(wanted.map((item) => this.key(item)));
        const focused = this.list.contains(document.activeElement) && document.activeElement !== this.list
            ? document.activeElement : null;
        let lostFocus = false;
        // Rows that leave the window go first, so the rows that stay are never moved.
        for (const [key, node] of this.rows) {
            if (keys.has(key)) continue;
            if (focused && node.contains(focused)) lostFocus = true;
            this.rows.delete(key);
            node.remove();
            this.spare.push(node);
        }
        // The focused row scrolled out of view: the list holds the focus until it is back.
        if (lostFocus) {
            this.holding = true;
            this.list.focus({ preventScroll: true });
            this.holding = false;
        }
        const size = String(this.items.length);
        const active = this.activeIndex();
        let cursor = this.list.firstElementChild;
        for (const [offset, item] of wanted.entries()) {
            const key = this.key(item);
            let node = this.rows.get(key);
            if (!node) {
                node = this.spare.pop() || this.make();
                node.setAttribute('role', this.itemRole);
                this.rows.set(key, node);
            }
            if (node.item !== item || node.drawn !== this.stamp) {
                node.item = item;
                node.drawn = this.stamp;
                this.draw(node, item);
            }
            const i = first + offset;
            setAttr(node, 'aria-setsize', size);
            setAttr(node, 'aria-posinset', String(i + 1));
            if (this.stops) {
                const stop = i === active ? 0 : -1;
                if (node.tabIndex !== stop) node.tabIndex = stop;
                for (const b of node.querySelectorAll('button, a[href], input')) if (b.tabIndex !== stop) b.tabIndex = stop;
            }
            if (node === cursor) cursor = cursor.nextElementSibling;
            else this.list.insertBefore(node, cursor);
        }
        this.first = first;
        this.end = end;
        const padTop = `${firstRow * this.stride}px`;
        const padBottom = `${Math.max(0, total - endRow) * this.stride}px`;
        if (this.list.style.paddingTop !== padTop) this.list.style.paddingTop = padTop;
        if (this.list.style.paddingBottom !== padBottom) this.list.style.paddingBottom = padBottom;
        if (!this.stops) return;
        // With its stop out of view the list itself is the stop, so Tab still reaches it.
        const listStop = active >= first && active < end ? -1 : this.items.length ? 0 : -1;
        if (this.list.tabIndex !== listStop) this.list.tabIndex = listStop;
        // A row that came back, or was put back in its place, keeps the focus it had.
        // (A row that left may be back already, drawn for another item: it is not given the focus.)
        const restore = focused && !lostFocus && focused.isConnected ? focused
            : document.activeElement === this.list ? this.activeNode() : null;
        if (restore && document.activeElement !== restore) restore.focus({ preventScroll: true });
    }

    activeIndex() {
        const i = this.indexOf(this.activeKey);
        return i >= 0 ? i : this.items.length ? 0 : -1;
    }

    activeNode() {
        const i = this.activeIndex();
        return i < 0 ? null : this.rows.get(this.key(this.items[i])) || null;
    }

    // Brings item `i` into view and gives it the focus.
    focusAt(i) {
        if (!this.items.length) return;
        this.reveal(i);
        this.focusActive();
    }

    // Brings item `i` into view, drawn, and makes it the active item; its node, or null.
    reveal(i) {
        if (!this.items.length) return null;
        const at = Math.max(0, Math.min(this.items.length - 1, i));
        this.activeKey = this.key(this.items[at]);
        const row = Math.floor(at / this.columns);
        const view = this.scroller.getBoundingClientRect();
        const listTop = this.list.getBoundingClientRect().top - view.top + this.scroller.scrollTop;
        const top = listTop + row * this.stride;
        const bottom = top + this.stride;
        if (top < this.scroller.scrollTop) this.scroller.scrollTop = top;
        else if (bottom > this.scroller.scrollTop + this.scroller.clientHeight) this.scroller.scrollTop = bottom - this.scroller.clientHeight;
        this.update();
        // The row is drawn now: the browser puts it exactly in view.
        const node = this.activeNode();
        if (node) {
            node.scrollIntoView({ block: 'nearest' });
            this.update();
        }
        return this.activeNode();
    }

    focusActive() {
        const node = this.activeNode();
        if (node) node.focus({ preventScroll: true });
        else if (this.items.length) this.focusAt(this.activeIndex());
    }

    onKey(e) {
        if (e.altKey || e.ctrlKey || e.metaKey) return;
        const at = this.activeIndex();
        if (at < 0) return;
        const page = Math.max(1, Math.floor(this.scroller.clientHeight / this.stride)) * this.columns;
        const to = {
            ArrowDown: at + this.columns, ArrowUp: at - this.columns,
            ArrowRight: at + 1, ArrowLeft: at - 1,
            PageDown: at + page, PageUp: at - page,
            Home: 0, End: this.items.length - 1,
        }[e.key];
        if (to === undefined) return;
        // Keys typed into a field inside a row are the field's own.
        if (e.target.matches && e.target.matches('input, textarea, select')) return;
        e.preventDefault();
        this.focusAt(to);
    }
}

function setAttr(node, name, value) {
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}
