// Refreshes the live parts of a page (elements with data-live and an id) every few
// seconds, without reloading the page: the scroll position, the focus and what is typed in
// forms outside the live parts stay as they are. Nothing on any page needs script: the
// refresh and the filter below only save the reader a reload.
(function () {
  'use strict';
  var main = document.getElementById('main');
  if (!main || !main.dataset.refresh || !window.fetch || !window.DOMParser) return;
  var every = parseInt(main.dataset.refresh, 10) * 1000;
  if (!(every > 0)) return;
  var note = document.querySelector('.stale-note');

  function stale(yes) {
    if (note) note.hidden = !yes;
  }

  function refresh() {
    if (document.hidden) return schedule();
    // One request at a time: the next is scheduled only when this one has ended, and one
    // that hangs is given up after a while so that the refresh never stops for good.
    var abort = window.AbortController ? new AbortController() : null;
    var limit = abort ? window.setTimeout(function () { abort.abort(); }, Math.max(every, 15000)) : 0;
    fetch(location.href, {
      headers: {'X-Wcweb-Part': 'content'},
      credentials: 'same-origin',
      cache: 'no-store',
      redirect: 'manual',
      signal: abort ? abort.signal : undefined
    }).then(function (r) {
      window.clearTimeout(limit);
      if (!r.ok) throw new Error('status ' + r.status);
      return r.text();
    }).then(function (html) {
      var doc = new DOMParser().parseFromString(html, 'text/html');
      var parts = document.querySelectorAll('[data-live][id]');
      for (var i = 0; i < parts.length; i++) {
        // A part the reader is working in (a focused button, an opened mail) waits for
        // the next round.
        if (parts[i].contains(document.activeElement) || parts[i].querySelector('details[open]')) {
          continue;
        }
        var fresh = doc.getElementById(parts[i].id);
        if (fresh) parts[i].replaceWith(document.importNode(fresh, true));
      }
      stale(false);
      document.dispatchEvent(new Event('wc:refreshed'));
    }).catch(function () {
      stale(true);
    }).then(schedule);
  }

  function schedule() {
    window.setTimeout(refresh, every);
  }

  document.addEventListener('visibilitychange', function () {
    if (!document.hidden) stale(false);
  });
  schedule();
})();

// In a port form, shows only the fields of the application check chosen (the elements
// with data-kinds naming it); without script every field shows, each saying what it is for.
(function () {
  'use strict';
  var selects = document.querySelectorAll('select[data-check-kind]');
  for (var i = 0; i < selects.length; i++) {
    (function (select) {
      var form = select.form;
      if (!form) return;
      function show() {
        var fields = form.querySelectorAll('[data-kinds]');
        for (var j = 0; j < fields.length; j++) {
          var kinds = fields[j].dataset.kinds.split(' ');
          fields[j].hidden = kinds.indexOf(select.value) < 0;
        }
      }
      select.addEventListener('change', show);
      show();
    })(selects[i]);
  }
})();

// Filters groups and devices as the reader types into a search box (input[data-find-in]
// naming the element that holds them). An element with data-find-item shows when its
// data-find key (lower-case names, one a line) holds the text, or when one inside it does;
// a data-find-group shows all of its items when its own key holds the text, else those that
// match, and hides when none does. The same test runs on the server for the form sent
// without script (?q=), and the address keeps the text so that a reload or the refresh of
// the live parts shows the same rows.
(function () {
  'use strict';
  var box = document.querySelector('input[data-find-in]');
  if (!box) return;
  var none = document.querySelector('[data-find-none]');

  function holds(el, text) {
    return (el.dataset.find || '').toLowerCase().indexOf(text) >= 0;
  }

  function apply() {
    var root = document.getElementById(box.dataset.findIn);
    if (!root) return;
    var text = box.value.trim().toLowerCase();
    var shown = 0;
    function show(items, whole) {
      var any = false;
      for (var i = 0; i < items.length; i++) {
        var ok = whole || holds(items[i], text);
        var inner = items[i].querySelectorAll('[data-find-item]');
        for (var j = 0; !ok && j < inner.length; j++) ok = holds(inner[j], text);
        items[i].hidden = !ok;
        any = any || ok;
        if (ok) shown++;
      }
      return any;
    }
    var groups = root.querySelectorAll('[data-find-group]');
    for (var g = 0; g < groups.length; g++) {
      var whole = !text || holds(groups[g], text);
      var any = show(groups[g].querySelectorAll('[data-find-item]'), whole);
      groups[g].hidden = !(whole || any);
      if (!groups[g].hidden) shown++;
    }
    var loose = [].filter.call(root.querySelectorAll('[data-find-item]'), function (el) {
      return !el.closest('[data-find-group]');
    });
    show(loose, !text);
    var current = root.querySelector('[data-find-none]') || none;
    if (current) current.hidden = !text || shown > 0;
  }

  function remember() {
    var url = new URL(location.href);
    if (box.value.trim()) url.searchParams.set('q', box.value.trim());
    else url.searchParams.delete('q');
    history.replaceState(null, '', url.pathname + url.search + url.hash);
  }

  box.addEventListener('input', function () {
    apply();
    remember();
  });
  document.addEventListener('wc:refreshed', apply);
  apply();
})();
