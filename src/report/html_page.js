(function () {
  'use strict';
  // The page reads the same without this script; it only adds the filters and keeps the shown
  // counts in step with them. It reads the page's own text and never turns any into markup.
  var severities = ['critical', 'high', 'medium', 'low', 'unknown'];
  var controls = document.getElementById('controls');
  if (!controls) {
    return;
  }

  // The page's issues, read on the first use of a filter rather than while the page loads.
  var files = null;
  var unreviewed = null;
  var shownCells = null;
  function index() {
    files = [];
    var byId = Object.create(null);
    document.querySelectorAll('article.file').forEach(function (article) {
      var heading = article.querySelector('h3');
      var file = {
        element: article,
        row: null,
        name: heading ? heading.textContent.toLowerCase() : '',
        issues: []
      };
      article.querySelectorAll('li.issue').forEach(function (item) {
        file.issues.push({ element: item, severity: item.getAttribute('data-severity'), text: null });
      });
      files.push(file);
      byId[article.id] = file;
    });
    document.querySelectorAll('#files tbody tr').forEach(function (row) {
      var file = byId['f' + row.getAttribute('data-file')];
      if (file) {
        file.row = row;
      }
    });
    unreviewed = [];
    document.querySelectorAll('#unreviewed tbody tr').forEach(function (row) {
      unreviewed.push({ element: row, name: row.cells[0].textContent.toLowerCase() });
    });
    shownCells = Object.create(null);
    document.querySelectorAll('[data-shown]').forEach(function (cell) {
      shownCells[cell.getAttribute('data-shown')] = cell;
    });
  }

  // An issue's description, lower-cased, read when a text filter first needs it.
  function textOf(issue) {
    if (issue.text === null) {
      var description = issue.element.querySelector('.desc');
      issue.text = description ? description.textContent.toLowerCase() : '';
    }
    return issue.text;
  }

  var enabled = Object.create(null);
  var label = document.createElement('span');
  label.className = 'what';
  label.textContent = 'Show';
  controls.appendChild(label);
  severities.forEach(function (severity) {
    enabled[severity] = true;
    var choice = document.createElement('label');
    var box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = true;
    box.id = 'show-' + severity;
    box.addEventListener('change', function () {
      enabled[severity] = box.checked;
      apply();
    });
    var badge = document.createElement('span');
    badge.className = 'badge ' + severity;
    badge.textContent = severity;
    choice.appendChild(box);
    choice.appendChild(badge);
    controls.appendChild(choice);
  });
  var search = document.createElement('input');
  search.type = 'search';
  search.id = 'filter';
  search.placeholder = 'Filter file names and descriptions';
  search.setAttribute('aria-label', 'Filter file names and descriptions');
  var pending = 0;
  search.addEventListener('input', function () {
    clearTimeout(pending);
    pending = setTimeout(apply, 120);
  });
  controls.appendChild(search);
  controls.hidden = false;

  // The bar sticks to the top: a file jumped to is scrolled to just below it, however many rows
  // the bar takes at the page's width.
  function measureBar() {
    document.documentElement.style.setProperty('--bar', controls.offsetHeight + 'px');
  }
  measureBar();
  window.addEventListener('resize', measureBar);
  // The browser scrolls to a file by the estimated heights of the files above it, which are laid
  // out only once near the view; for a few frames after the jump the file is put back in place.
  function settle() {
    var target = location.hash ? document.getElementById(location.hash.slice(1)) : null;
    var frames = 6;
    function again() {
      if (target && frames-- > 0) {
        target.scrollIntoView({ block: 'start' });
        requestAnimationFrame(again);
      }
    }
    requestAnimationFrame(again);
  }
  window.addEventListener('hashchange', settle);

  function show(element, visible) {
    if (element && element.hidden === visible) {
      element.hidden = !visible;
    }
  }

  function setCount(key, value) {
    var cell = shownCells[key];
    if (cell) {
      cell.textContent = String(value);
    }
  }

  function apply() {
    if (files === null) {
      index();
    }
    var query = search.value.trim().toLowerCase();
    var shown = Object.create(null);
    severities.forEach(function (severity) {
      shown[severity] = 0;
    });
    var all = 0;
    var filesShown = 0;
    files.forEach(function (file) {
      var nameMatches = query === '' || file.name.indexOf(query) !== -1;
      var any = false;
      file.issues.forEach(function (issue) {
        var visible = enabled[issue.severity] === true &&
          (nameMatches || textOf(issue).indexOf(query) !== -1);
        show(issue.element, visible);
        if (visible) {
          shown[issue.severity] += 1;
          all += 1;
          any = true;
        }
      });
      var fileVisible = any || (file.issues.length === 0 && nameMatches);
      show(file.element, fileVisible);
      show(file.row, fileVisible);
      if (fileVisible) {
        filesShown += 1;
      }
    });
    var unreviewedShown = 0;
    unreviewed.forEach(function (entry) {
      var visible = query === '' || entry.name.indexOf(query) !== -1;
      show(entry.element, visible);
      if (visible) {
        unreviewedShown += 1;
      }
    });
    severities.forEach(function (severity) {
      setCount(severity, shown[severity]);
    });
    setCount('all', all);
    setCount('files', filesShown);
    setCount('unreviewed', unreviewedShown);
  }
})();
