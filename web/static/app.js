// Brings the answer to the last form (a message or the summary of a refused form) to the
// reader: it stands at the top of the page and takes the focus, so that a screen reader
// reads it and the keyboard starts from there.
(function () {
  'use strict';
  var message = document.querySelector('[data-focus-on-load]');
  if (!message) return;
  message.focus({preventScroll: true});
  message.scrollIntoView({block: 'start'});
})();

// Refreshes the live parts of a page (elements with data-live and an id) every few
// seconds, without reloading the page: the scroll position, the focus and what is typed in
// forms outside the live parts stay as they are. Nothing else on any page needs script.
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
    fetch(location.href, {
      headers: {'X-Wcweb-Part': 'content'},
      credentials: 'same-origin',
      cache: 'no-store',
      redirect: 'manual'
    }).then(function (r) {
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
