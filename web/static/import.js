// Reads the CSV file chosen on the import page into its text area, so that it is previewed
// like pasted lines. Without script the lines are pasted; nothing else depends on it.
(function () {
  'use strict';
  var inputs = document.querySelectorAll('input[type=file][data-fills]');
  for (var i = 0; i < inputs.length; i++) {
    inputs[i].addEventListener('change', function (e) {
      var input = e.target;
      var area = document.getElementById(input.dataset.fills);
      if (!area || !input.files || !input.files[0] || !window.FileReader) return;
      var reader = new FileReader();
      reader.onload = function () { area.value = reader.result; };
      reader.readAsText(input.files[0]);
    });
  }
})();
