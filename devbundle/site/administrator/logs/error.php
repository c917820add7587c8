#<?php die("Forbidden."); ?>
