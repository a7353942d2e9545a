// The embeddable captcha widget: renders a captcha inside every element of class "tessaly" and hands the passed identifier to its form.
(function () {
  "use strict";

  // A captcha holds 6 pictures unless the service is set to show up to 16.
  const kMinPictures = 6;
  const kMaxPictures = 16;
  // Up to this many pictures are laid out three a row, more four a row.
  const kThreeARow = 9;
  const kWaitMs = 10000;
  // Tries at a recording while the service says it is busy rendering
  // others, and the longest pause between them.
  const kRecordingTries = 4;
  const kMostRetrySeconds = 5;
  // Seconds before the end of a lifetime at which the widget warns once.
  const kWarnSeconds = 60;
  // The widget's own deadline runs this much ahead of the service's, so
  // that an answer sent in the last moment is not judged on an expired captcha.
  const kLifetimeMarginSeconds = 2;

  // Every text the widget shows or announces, by language. Functions take
  // the values they name; categories come from the service in English and
  // are given a local name where the table has one.
  const kMessages = {
    en: {
      loading: "Loading a captcha…",
      noCaptcha: "No captcha to show",
      question: (c) => `Select every picture of ${/^[aeiou]/i.test(c) ? "an" : "a"} ${c}`,
      hint: (c) =>
        `Click a picture, or focus it and press Space, to select it or clear it. Then choose Verify. ` +
        `Some captchas show no ${c} at all: then select nothing and choose Verify.`,
      picture: (n, total) => `Picture ${n} of ${total}`,
      verify: "Verify",
      audioSwitch: "Audio challenge",
      newCaptcha: "New captcha",
      ready: (q) => `Captcha ready. ${q}.`,
      checking: "Checking your answer…",
      passed: "Correct: you passed the check.",
      wrong:
        "Not quite: that answer was wrong, or this captcha had expired or was already answered. " +
        "Here is a new captcha.",
      expired: "This captcha has expired. Here is a new one.",
      passExpired: "The passed check has expired before the form was sent. Here is a new captcha.",
      timeLeft: (t) => `Time left: ${t}`,
      warn: "One minute left to answer this captcha.",
      audioTitle: "Listen to the recording",
      audioQuestion: "Type the digits you hear",
      audioHint: "Play the recording and type the digits you hear, then choose Verify. Spaces do not matter.",
      audioPlayer: "Spoken digits",
      audioReady: "Audio challenge ready. Play the recording, then type the digits you hear.",
      pictureReady: (q) => `Picture challenge again. ${q}.`,
      unreachable: (api) => `The captcha service at ${api} cannot be reached. Check that it is running, then try again.`,
      timeout: (api) => `The captcha service at ${api} did not answer in time. Try again.`,
      retry: "Try again",
      noImages: "The service has no pictures to show yet. Try again later.",
      makeFailed: (status) => `The service could not make a captcha (error ${status}). Try again.`,
      unreadable: "The service sent a captcha this page cannot read. Try again.",
      pictureFailed: (n, total) => `Picture ${n} of ${total} could not be loaded. Choose New captcha to try again.`,
      audioFailed: "The recording could not be loaded. Choose New captcha to try again.",
      audioOff: "The audio challenge is not available on this service.",
      answerFailed: (status) => `Your answer could not be checked (error ${status}). Try again.`,
      verdictUnreadable: "The service sent a verdict this page cannot read. Try again.",
      unknown: "Something went wrong. Choose New captcha to try again.",
      categories: {},
    },
    de: {
      loading: "Captcha wird geladen…",
      noCaptcha: "Kein Captcha verfügbar",
      question: (c) => `Wählen Sie jedes Bild mit ${c}`,
      hint: (c) =>
        `Klicken Sie auf ein Bild oder wählen Sie es an und drücken Sie die Leertaste, um es zu markieren ` +
        `oder die Markierung aufzuheben. Wählen Sie dann „Prüfen“. Manche Captchas zeigen gar kein Bild mit ${c}: ` +
        `markieren Sie dann nichts und wählen Sie „Prüfen“.`,
      picture: (n, total) => `Bild ${n} von ${total}`,
      verify: "Prüfen",
      audioSwitch: "Audio-Aufgabe",
      newCaptcha: "Neues Captcha",
      ready: (q) => `Captcha bereit. ${q}.`,
      checking: "Ihre Antwort wird geprüft…",
      passed: "Richtig: Sie haben die Prüfung bestanden.",
      wrong:
        "Leider nicht: Die Antwort war falsch, oder das Captcha war abgelaufen oder schon beantwortet. " +
        "Hier ist ein neues Captcha.",
      expired: "Dieses Captcha ist abgelaufen. Hier ist ein neues.",
      passExpired: "Die bestandene Prüfung ist abgelaufen, bevor das Formular gesendet wurde. Hier ist ein neues Captcha.",
      timeLeft: (t) => `Verbleibende Zeit: ${t}`,
      warn: "Noch eine Minute, um dieses Captcha zu beantworten.",
      audioTitle: "Hören Sie die Aufnahme",
      audioQuestion: "Geben Sie die Ziffern ein, die Sie hören",
      audioHint: "Spielen Sie die Aufnahme ab und geben Sie die gehörten Ziffern ein. Wählen Sie dann „Prüfen“. Leerzeichen spielen keine Rolle.",
      audioPlayer: "Gesprochene Ziffern",
      audioReady: "Audio-Aufgabe bereit. Spielen Sie die Aufnahme ab und geben Sie die Ziffern ein.",
      pictureReady: (q) => `Wieder die Bildaufgabe. ${q}.`,
      unreachable: (api) => `Der Captcha-Dienst unter ${api} ist nicht erreichbar. Prüfen Sie, ob er läuft, und versuchen Sie es erneut.`,
      timeout: (api) => `Der Captcha-Dienst unter ${api} hat nicht rechtzeitig geantwortet. Versuchen Sie es erneut.`,
      retry: "Erneut versuchen",
      noImages: "Der Dienst hat noch keine Bilder. Versuchen Sie es später erneut.",
      makeFailed: (status) => `Der Dienst konnte kein Captcha erstellen (Fehler ${status}). Versuchen Sie es erneut.`,
      unreadable: "Der Dienst hat ein Captcha gesendet, das diese Seite nicht lesen kann. Versuchen Sie es erneut.",
      pictureFailed: (n, total) => `Bild ${n} von ${total} konnte nicht geladen werden. Wählen Sie „Neues Captcha“.`,
      audioFailed: "Die Aufnahme konnte nicht geladen werden. Wählen Sie „Neues Captcha“.",
      audioOff: "Die Audio-Aufgabe ist bei diesem Dienst nicht verfügbar.",
      answerFailed: (status) => `Ihre Antwort konnte nicht geprüft werden (Fehler ${status}). Versuchen Sie es erneut.`,
      verdictUnreadable: "Der Dienst hat ein Ergebnis gesendet, das diese Seite nicht lesen kann. Versuchen Sie es erneut.",
      unknown: "Etwas ist schiefgegangen. Wählen Sie „Neues Captcha“.",
      categories: { leopard: "einem Leoparden", cat: "einer Katze", dog: "einem Hund", car: "einem Auto" },
    },
    fr: {
      loading: "Chargement du captcha…",
      noCaptcha: "Aucun captcha à afficher",
      question: (c) => `Sélectionnez chaque image contenant ${c}`,
      hint: (c) =>
        `Cliquez sur une image, ou placez-y le focus et appuyez sur Espace, pour la sélectionner ou la désélectionner. ` +
        `Choisissez ensuite «\u00a0Vérifier\u00a0». Certains captchas ne montrent aucune image contenant ${c}\u00a0: ` +
        `ne sélectionnez alors rien et choisissez «\u00a0Vérifier\u00a0».`,
      picture: (n, total) => `Image ${n} sur ${total}`,
      verify: "Vérifier",
      audioSwitch: "Captcha audio",
      newCaptcha: "Nouveau captcha",
      ready: (q) => `Captcha prêt. ${q}.`,
      checking: "Vérification de votre réponse…",
      passed: "Correct\u00a0: vous avez réussi la vérification.",
      wrong:
        "Pas tout à fait\u00a0: la réponse était fausse, ou ce captcha avait expiré ou avait déjà reçu une réponse. " +
        "Voici un nouveau captcha.",
      expired: "Ce captcha a expiré. En voici un nouveau.",
      passExpired: "La vérification réussie a expiré avant l’envoi du formulaire. Voici un nouveau captcha.",
      timeLeft: (t) => `Temps restant\u00a0: ${t}`,
      warn: "Il reste une minute pour répondre à ce captcha.",
      audioTitle: "Écoutez l’enregistrement",
      audioQuestion: "Saisissez les chiffres que vous entendez",
      audioHint: "Lancez l’enregistrement et saisissez les chiffres que vous entendez, puis choisissez «\u00a0Vérifier\u00a0». Les espaces ne comptent pas.",
      audioPlayer: "Chiffres prononcés",
      audioReady: "Captcha audio prêt. Lancez l’enregistrement, puis saisissez les chiffres que vous entendez.",
      pictureReady: (q) => `De nouveau le captcha en images. ${q}.`,
      unreachable: (api) => `Le service de captcha à l’adresse ${api} est injoignable. Vérifiez qu’il fonctionne, puis réessayez.`,
      timeout: (api) => `Le service de captcha à l’adresse ${api} n’a pas répondu à temps. Réessayez.`,
      retry: "Réessayer",
      noImages: "Le service n’a pas encore d’images à montrer. Réessayez plus tard.",
      makeFailed: (status) => `Le service n’a pas pu créer de captcha (erreur ${status}). Réessayez.`,
      unreadable: "Le service a envoyé un captcha que cette page ne peut pas lire. Réessayez.",
      pictureFailed: (n, total) => `L’image ${n} sur ${total} n’a pas pu être chargée. Choisissez «\u00a0Nouveau captcha\u00a0» pour réessayer.`,
      audioFailed: "L’enregistrement n’a pas pu être chargé. Choisissez «\u00a0Nouveau captcha\u00a0» pour réessayer.",
      audioOff: "Le captcha audio n’est pas disponible sur ce service.",
      answerFailed: (status) => `Votre réponse n’a pas pu être vérifiée (erreur ${status}). Réessayez.`,
      verdictUnreadable: "Le service a envoyé un résultat que cette page ne peut pas lire. Réessayez.",
      unknown: "Une erreur s’est produite. Choisissez «\u00a0Nouveau captcha\u00a0» pour réessayer.",
      categories: { leopard: "un léopard", cat: "un chat", dog: "un chien", car: "une voiture" },
    },
    es: {
      loading: "Cargando un captcha…",
      noCaptcha: "No hay ningún captcha que mostrar",
      question: (c) => `Seleccione todas las imágenes con ${c}`,
      hint: (c) =>
        `Haga clic en una imagen, o póngale el foco y pulse Espacio, para seleccionarla o quitar la selección. ` +
        `Después elija «Verificar». Algunos captchas no muestran ninguna imagen con ${c}: ` +
        `entonces no seleccione nada y elija «Verificar».`,
      picture: (n, total) => `Imagen ${n} de ${total}`,
      verify: "Verificar",
      audioSwitch: "Captcha de audio",
      newCaptcha: "Nuevo captcha",
      ready: (q) => `Captcha listo. ${q}.`,
      checking: "Comprobando su respuesta…",
      passed: "Correcto: ha superado la comprobación.",
      wrong:
        "No exactamente: la respuesta era incorrecta, o este captcha había caducado o ya se había respondido. " +
        "Aquí tiene un captcha nuevo.",
      expired: "Este captcha ha caducado. Aquí tiene uno nuevo.",
      passExpired: "La comprobación superada caducó antes de enviar el formulario. Aquí tiene un captcha nuevo.",
      timeLeft: (t) => `Tiempo restante: ${t}`,
      warn: "Queda un minuto para responder a este captcha.",
      audioTitle: "Escuche la grabación",
      audioQuestion: "Escriba los dígitos que oiga",
      audioHint: "Reproduzca la grabación y escriba los dígitos que oiga; después elija «Verificar». Los espacios no importan.",
      audioPlayer: "Dígitos hablados",
      audioReady: "Captcha de audio listo. Reproduzca la grabación y escriba los dígitos que oiga.",
      pictureReady: (q) => `De nuevo el captcha de imágenes. ${q}.`,
      unreachable: (api) => `No se puede acceder al servicio de captcha en ${api}. Compruebe que está en marcha y vuelva a intentarlo.`,
      timeout: (api) => `El servicio de captcha en ${api} no respondió a tiempo. Vuelva a intentarlo.`,
      retry: "Reintentar",
      noImages: "El servicio aún no tiene imágenes que mostrar. Vuelva a intentarlo más tarde.",
      makeFailed: (status) => `El servicio no pudo crear un captcha (error ${status}). Vuelva a intentarlo.`,
      unreadable: "El servicio envió un captcha que esta página no puede leer. Vuelva a intentarlo.",
      pictureFailed: (n, total) => `No se pudo cargar la imagen ${n} de ${total}. Elija «Nuevo captcha» para volver a intentarlo.`,
      audioFailed: "No se pudo cargar la grabación. Elija «Nuevo captcha» para volver a intentarlo.",
      audioOff: "El captcha de audio no está disponible en este servicio.",
      answerFailed: (status) => `No se pudo comprobar su respuesta (error ${status}). Vuelva a intentarlo.`,
      verdictUnreadable: "El servicio envió un resultado que esta página no puede leer. Vuelva a intentarlo.",
      unknown: "Algo ha fallado. Elija «Nuevo captcha» para volver a intentarlo.",
      categories: { leopard: "un leopardo", cat: "un gato", dog: "un perro", car: "un coche" },
    },
    it: {
      loading: "Caricamento del captcha…",
      noCaptcha: "Nessun captcha da mostrare",
      question: (c) => `Seleziona tutte le immagini con ${c}`,
      hint: (c) =>
        `Fai clic su un’immagine, oppure spostaci il focus e premi Spazio, per selezionarla o deselezionarla. ` +
        `Poi scegli «Verifica». Alcuni captcha non mostrano nessuna immagine con ${c}: ` +
        `in tal caso non selezionare nulla e scegli «Verifica».`,
      picture: (n, total) => `Immagine ${n} di ${total}`,
      verify: "Verifica",
      audioSwitch: "Captcha audio",
      newCaptcha: "Nuovo captcha",
      ready: (q) => `Captcha pronto. ${q}.`,
      checking: "Verifica della risposta in corso…",
      passed: "Corretto: hai superato la verifica.",
      wrong:
        "Non proprio: la risposta era sbagliata, oppure questo captcha era scaduto o aveva già ricevuto una risposta. " +
        "Ecco un nuovo captcha.",
      expired: "Questo captcha è scaduto. Eccone uno nuovo.",
      passExpired: "La verifica superata è scaduta prima dell’invio del modulo. Ecco un nuovo captcha.",
      timeLeft: (t) => `Tempo rimasto: ${t}`,
      warn: "Manca un minuto per rispondere a questo captcha.",
      audioTitle: "Ascolta la registrazione",
      audioQuestion: "Scrivi le cifre che senti",
      audioHint: "Avvia la registrazione e scrivi le cifre che senti, poi scegli «Verifica». Gli spazi non contano.",
      audioPlayer: "Cifre pronunciate",
      audioReady: "Captcha audio pronto. Avvia la registrazione, poi scrivi le cifre che senti.",
      pictureReady: (q) => `Di nuovo il captcha con immagini. ${q}.`,
      unreachable: (api) => `Il servizio captcha all’indirizzo ${api} non è raggiungibile. Controlla che sia in funzione, poi riprova.`,
      timeout: (api) => `Il servizio captcha all’indirizzo ${api} non ha risposto in tempo. Riprova.`,
      retry: "Riprova",
      noImages: "Il servizio non ha ancora immagini da mostrare. Riprova più tardi.",
      makeFailed: (status) => `Il servizio non è riuscito a creare un captcha (errore ${status}). Riprova.`,
      unreadable: "Il servizio ha inviato un captcha che questa pagina non riesce a leggere. Riprova.",
      pictureFailed: (n, total) => `Non è stato possibile caricare l’immagine ${n} di ${total}. Scegli «Nuovo captcha» per riprovare.`,
      audioFailed: "Non è stato possibile caricare la registrazione. Scegli «Nuovo captcha» per riprovare.",
      audioOff: "Il captcha audio non è disponibile su questo servizio.",
      answerFailed: (status) => `Non è stato possibile verificare la risposta (errore ${status}). Riprova.`,
      verdictUnreadable: "Il servizio ha inviato un esito che questa pagina non riesce a leggere. Riprova.",
      unknown: "Qualcosa è andato storto. Scegli «Nuovo captcha» per riprovare.",
      categories: { leopard: "un leopardo", cat: "un gatto", dog: "un cane", car: "un’auto" },
    },
    pt: {
      loading: "Carregando o captcha…",
      noCaptcha: "Nenhum captcha para mostrar",
      question: (c) => `Selecione todas as imagens com ${c}`,
      hint: (c) =>
        `Clique em uma imagem, ou coloque o foco nela e pressione Espaço, para selecioná-la ou desmarcá-la. ` +
        `Depois escolha “Verificar”. Alguns captchas não mostram nenhuma imagem com ${c}: ` +
        `nesse caso, não selecione nada e escolha “Verificar”.`,
      picture: (n, total) => `Imagem ${n} de ${total}`,
      verify: "Verificar",
      audioSwitch: "Captcha de áudio",
      newCaptcha: "Novo captcha",
      ready: (q) => `Captcha pronto. ${q}.`,
      checking: "Verificando sua resposta…",
      passed: "Correto: você passou na verificação.",
      wrong:
        "Não foi desta vez: a resposta estava errada, ou este captcha tinha expirado ou já tinha sido respondido. " +
        "Aqui está um novo captcha.",
      expired: "Este captcha expirou. Aqui está um novo.",
      passExpired: "A verificação aprovada expirou antes do envio do formulário. Aqui está um novo captcha.",
      timeLeft: (t) => `Tempo restante: ${t}`,
      warn: "Resta um minuto para responder a este captcha.",
      audioTitle: "Ouça a gravação",
      audioQuestion: "Digite os algarismos que você ouvir",
      audioHint: "Reproduza a gravação e digite os algarismos que ouvir; depois escolha “Verificar”. Os espaços não importam.",
      audioPlayer: "Algarismos falados",
      audioReady: "Captcha de áudio pronto. Reproduza a gravação e digite os algarismos que ouvir.",
      pictureReady: (q) => `De volta ao captcha de imagens. ${q}.`,
      unreachable: (api) => `Não foi possível acessar o serviço de captcha em ${api}. Verifique se ele está em execução e tente novamente.`,
      timeout: (api) => `O serviço de captcha em ${api} não respondeu a tempo. Tente novamente.`,
      retry: "Tentar novamente",
      noImages: "O serviço ainda não tem imagens para mostrar. Tente novamente mais tarde.",
      makeFailed: (status) => `O serviço não conseguiu criar um captcha (erro ${status}). Tente novamente.`,
      unreadable: "O serviço enviou um captcha que esta página não consegue ler. Tente novamente.",
      pictureFailed: (n, total) => `Não foi possível carregar a imagem ${n} de ${total}. Escolha “Novo captcha” para tentar novamente.`,
      audioFailed: "Não foi possível carregar a gravação. Escolha “Novo captcha” para tentar novamente.",
      audioOff: "O captcha de áudio não está disponível neste serviço.",
      answerFailed: (status) => `Não foi possível verificar sua resposta (erro ${status}). Tente novamente.`,
      verdictUnreadable: "O serviço enviou um resultado que esta página não consegue ler. Tente novamente.",
      unknown: "Algo deu errado. Escolha “Novo captcha” para tentar novamente.",
      categories: { leopard: "um leopardo", cat: "um gato", dog: "um cachorro", car: "um carro" },
    },
    nl: {
      loading: "Captcha wordt geladen…",
      noCaptcha: "Geen captcha om te tonen",
      question: (c) => `Selecteer elke afbeelding met ${c}`,
      hint: (c) =>
        `Klik op een afbeelding, of geef haar de focus en druk op de spatiebalk, om haar te selecteren of de selectie op te heffen. ` +
        `Kies daarna ‘Controleren’. Sommige captcha’s tonen helemaal geen afbeelding met ${c}: ` +
        `selecteer dan niets en kies ‘Controleren’.`,
      picture: (n, total) => `Afbeelding ${n} van ${total}`,
      verify: "Controleren",
      audioSwitch: "Audiocaptcha",
      newCaptcha: "Nieuwe captcha",
      ready: (q) => `Captcha klaar. ${q}.`,
      checking: "Uw antwoord wordt gecontroleerd…",
      passed: "Juist: u bent geslaagd voor de controle.",
      wrong:
        "Niet helemaal: het antwoord was fout, of deze captcha was verlopen of al beantwoord. " +
        "Hier is een nieuwe captcha.",
      expired: "Deze captcha is verlopen. Hier is een nieuwe.",
      passExpired: "De geslaagde controle is verlopen voordat het formulier werd verzonden. Hier is een nieuwe captcha.",
      timeLeft: (t) => `Resterende tijd: ${t}`,
      warn: "Nog één minuut om deze captcha te beantwoorden.",
      audioTitle: "Luister naar de opname",
      audioQuestion: "Typ de cijfers die u hoort",
      audioHint: "Speel de opname af en typ de cijfers die u hoort. Kies daarna ‘Controleren’. Spaties doen er niet toe.",
      audioPlayer: "Uitgesproken cijfers",
      audioReady: "Audiocaptcha klaar. Speel de opname af en typ de cijfers die u hoort.",
      pictureReady: (q) => `Weer de afbeeldingscaptcha. ${q}.`,
      unreachable: (api) => `De captchadienst op ${api} is niet bereikbaar. Controleer of hij draait en probeer het opnieuw.`,
      timeout: (api) => `De captchadienst op ${api} heeft niet op tijd geantwoord. Probeer het opnieuw.`,
      retry: "Opnieuw proberen",
      noImages: "De dienst heeft nog geen afbeeldingen om te tonen. Probeer het later opnieuw.",
      makeFailed: (status) => `De dienst kon geen captcha maken (fout ${status}). Probeer het opnieuw.`,
      unreadable: "De dienst stuurde een captcha die deze pagina niet kan lezen. Probeer het opnieuw.",
      pictureFailed: (n, total) => `Afbeelding ${n} van ${total} kon niet worden geladen. Kies ‘Nieuwe captcha’ om het opnieuw te proberen.`,
      audioFailed: "De opname kon niet worden geladen. Kies ‘Nieuwe captcha’ om het opnieuw te proberen.",
      audioOff: "De audiocaptcha is bij deze dienst niet beschikbaar.",
      answerFailed: (status) => `Uw antwoord kon niet worden gecontroleerd (fout ${status}). Probeer het opnieuw.`,
      verdictUnreadable: "De dienst stuurde een uitslag die deze pagina niet kan lezen. Probeer het opnieuw.",
      unknown: "Er is iets misgegaan. Kies ‘Nieuwe captcha’ om het opnieuw te proberen.",
      categories: { leopard: "een luipaard", cat: "een kat", dog: "een hond", car: "een auto" },
    },
    pl: {
      loading: "Wczytywanie captchy…",
      noCaptcha: "Brak captchy do wyświetlenia",
      question: (c) => `Zaznacz wszystkie obrazki, na których jest ${c}`,
      hint: (c) =>
        `Kliknij obrazek albo przenieś na niego fokus i naciśnij spację, aby go zaznaczyć lub odznaczyć. ` +
        `Następnie wybierz „Sprawdź”. Niektóre captche nie mają żadnego obrazka, na którym jest ${c}: ` +
        `wtedy niczego nie zaznaczaj i wybierz „Sprawdź”.`,
      picture: (n, total) => `Obrazek ${n} z ${total}`,
      verify: "Sprawdź",
      audioSwitch: "Captcha dźwiękowa",
      newCaptcha: "Nowa captcha",
      ready: (q) => `Captcha gotowa. ${q}.`,
      checking: "Sprawdzanie odpowiedzi…",
      passed: "Dobrze: weryfikacja zakończona powodzeniem.",
      wrong:
        "Niezupełnie: odpowiedź była błędna albo ta captcha wygasła lub już na nią odpowiedziano. " +
        "Oto nowa captcha.",
      expired: "Ta captcha wygasła. Oto nowa.",
      passExpired: "Pomyślna weryfikacja wygasła przed wysłaniem formularza. Oto nowa captcha.",
      timeLeft: (t) => `Pozostały czas: ${t}`,
      warn: "Została już tylko minuta na rozwiązanie tej captchy.",
      audioTitle: "Odsłuchaj nagranie",
      audioQuestion: "Wpisz cyfry, które słyszysz",
      audioHint: "Odtwórz nagranie i wpisz usłyszane cyfry, a następnie wybierz „Sprawdź”. Spacje nie mają znaczenia.",
      audioPlayer: "Wypowiadane cyfry",
      audioReady: "Captcha dźwiękowa gotowa. Odtwórz nagranie i wpisz usłyszane cyfry.",
      pictureReady: (q) => `Znowu captcha obrazkowa. ${q}.`,
      unreachable: (api) => `Usługa captcha pod adresem ${api} jest nieosiągalna. Sprawdź, czy działa, i spróbuj ponownie.`,
      timeout: (api) => `Usługa captcha pod adresem ${api} nie odpowiedziała na czas. Spróbuj ponownie.`,
      retry: "Spróbuj ponownie",
      noImages: "Usługa nie ma jeszcze obrazków do pokazania. Spróbuj ponownie później.",
      makeFailed: (status) => `Usługa nie mogła utworzyć captchy (błąd ${status}). Spróbuj ponownie.`,
      unreadable: "Usługa przysłała captchę, której ta strona nie potrafi odczytać. Spróbuj ponownie.",
      pictureFailed: (n, total) => `Nie udało się wczytać obrazka ${n} z ${total}. Wybierz „Nowa captcha”, aby spróbować ponownie.`,
      audioFailed: "Nie udało się wczytać nagrania. Wybierz „Nowa captcha”, aby spróbować ponownie.",
      audioOff: "Captcha dźwiękowa nie jest dostępna w tej usłudze.",
      answerFailed: (status) => `Nie udało się sprawdzić odpowiedzi (błąd ${status}). Spróbuj ponownie.`,
      verdictUnreadable: "Usługa przysłała wynik, którego ta strona nie potrafi odczytać. Spróbuj ponownie.",
      unknown: "Coś poszło nie tak. Wybierz „Nowa captcha”, aby spróbować ponownie.",
      categories: { leopard: "lampart", cat: "kot", dog: "pies", car: "samochód" },
    },
    sv: {
      loading: "Läser in en captcha…",
      noCaptcha: "Ingen captcha att visa",
      question: (c) => `Markera alla bilder med ${c}`,
      hint: (c) =>
        `Klicka på en bild, eller ge den fokus och tryck på blanksteg, för att markera den eller ta bort markeringen. ` +
        `Välj sedan ”Kontrollera”. Vissa captchor visar ingen bild med ${c} alls: ` +
        `markera då ingenting och välj ”Kontrollera”.`,
      picture: (n, total) => `Bild ${n} av ${total}`,
      verify: "Kontrollera",
      audioSwitch: "Ljudcaptcha",
      newCaptcha: "Ny captcha",
      ready: (q) => `Captchan är klar. ${q}.`,
      checking: "Ditt svar kontrolleras…",
      passed: "Rätt: du klarade kontrollen.",
      wrong:
        "Inte riktigt: svaret var fel, eller så hade captchan gått ut eller redan besvarats. " +
        "Här är en ny captcha.",
      expired: "Den här captchan har gått ut. Här är en ny.",
      passExpired: "Den godkända kontrollen gick ut innan formuläret skickades. Här är en ny captcha.",
      timeLeft: (t) => `Tid kvar: ${t}`,
      warn: "En minut kvar att besvara den här captchan.",
      audioTitle: "Lyssna på inspelningen",
      audioQuestion: "Skriv siffrorna du hör",
      audioHint: "Spela upp inspelningen och skriv siffrorna du hör. Välj sedan ”Kontrollera”. Mellanslag spelar ingen roll.",
      audioPlayer: "Upplästa siffror",
      audioReady: "Ljudcaptchan är klar. Spela upp inspelningen och skriv sedan siffrorna du hör.",
      pictureReady: (q) => `Bildcaptchan igen. ${q}.`,
      unreachable: (api) => `Captchatjänsten på ${api} går inte att nå. Kontrollera att den körs och försök sedan igen.`,
      timeout: (api) => `Captchatjänsten på ${api} svarade inte i tid. Försök igen.`,
      retry: "Försök igen",
      noImages: "Tjänsten har inga bilder att visa än. Försök igen senare.",
      makeFailed: (status) => `Tjänsten kunde inte skapa någon captcha (fel ${status}). Försök igen.`,
      unreadable: "Tjänsten skickade en captcha som den här sidan inte kan läsa. Försök igen.",
      pictureFailed: (n, total) => `Bild ${n} av ${total} kunde inte läsas in. Välj ”Ny captcha” för att försöka igen.`,
      audioFailed: "Inspelningen kunde inte läsas in. Välj ”Ny captcha” för att försöka igen.",
      audioOff: "Ljudcaptchan är inte tillgänglig i den här tjänsten.",
      answerFailed: (status) => `Ditt svar kunde inte kontrolleras (fel ${status}). Försök igen.`,
      verdictUnreadable: "Tjänsten skickade ett resultat som den här sidan inte kan läsa. Försök igen.",
      unknown: "Något gick fel. Välj ”Ny captcha” för att försöka igen.",
      categories: { leopard: "en leopard", cat: "en katt", dog: "en hund", car: "en bil" },
    },
    ja: {
      loading: "キャプチャを読み込んでいます…",
      noCaptcha: "表示できるキャプチャがありません",
      question: (c) => `${c}が写っている画像をすべて選択してください`,
      hint: (c) =>
        `画像をクリックするか、画像にフォーカスを移してスペースキーを押すと、選択または選択解除できます。` +
        `選び終えたら「確認」を選んでください。${c}が写っている画像が1枚もないキャプチャもあります。` +
        `その場合は何も選択せずに「確認」を選んでください。`,
      picture: (n, total) => `画像 ${n}/${total}`,
      verify: "確認",
      audioSwitch: "音声キャプチャ",
      newCaptcha: "新しいキャプチャ",
      ready: (q) => `キャプチャの準備ができました。${q}。`,
      checking: "回答を確認しています…",
      passed: "正解です。確認に合格しました。",
      wrong:
        "正しくありません。回答が間違っていたか、このキャプチャの有効期限が切れていたか、すでに回答済みでした。" +
        "新しいキャプチャを表示します。",
      expired: "このキャプチャは有効期限が切れました。新しいキャプチャを表示します。",
      passExpired: "フォームの送信前に、合格した確認の有効期限が切れました。新しいキャプチャを表示します。",
      timeLeft: (t) => `残り時間: ${t}`,
      warn: "このキャプチャの回答時間は残り1分です。",
      audioTitle: "録音を聞いてください",
      audioQuestion: "聞こえた数字を入力してください",
      audioHint: "録音を再生して聞こえた数字を入力し、「確認」を選んでください。スペースは無視されます。",
      audioPlayer: "読み上げられる数字",
      audioReady: "音声キャプチャの準備ができました。録音を再生して、聞こえた数字を入力してください。",
      pictureReady: (q) => `画像キャプチャに戻りました。${q}。`,
      unreachable: (api) => `${api} のキャプチャサービスに接続できません。サービスが動作していることを確認してから、もう一度お試しください。`,
      timeout: (api) => `${api} のキャプチャサービスが時間内に応答しませんでした。もう一度お試しください。`,
      retry: "再試行",
      noImages: "このサービスには表示できる画像がまだありません。しばらくしてからもう一度お試しください。",
      makeFailed: (status) => `サービスがキャプチャを作成できませんでした（エラー ${status}）。もう一度お試しください。`,
      unreadable: "サービスから、このページで読み取れないキャプチャが届きました。もう一度お試しください。",
      pictureFailed: (n, total) => `画像 ${n}/${total} を読み込めませんでした。「新しいキャプチャ」を選んで、もう一度お試しください。`,
      audioFailed: "録音を読み込めませんでした。「新しいキャプチャ」を選んで、もう一度お試しください。",
      audioOff: "このサービスでは音声キャプチャを利用できません。",
      answerFailed: (status) => `回答を確認できませんでした（エラー ${status}）。もう一度お試しください。`,
      verdictUnreadable: "サービスから、このページで読み取れない判定が届きました。もう一度お試しください。",
      unknown: "問題が発生しました。「新しいキャプチャ」を選んで、もう一度お試しください。",
      categories: { leopard: "ヒョウ", cat: "猫", dog: "犬", car: "車" },
    },
    zh: {
      loading: "正在加载验证码…",
      noCaptcha: "没有可显示的验证码",
      question: (c) => `请选择所有包含${c}的图片`,
      hint: (c) =>
        `点击图片，或将焦点移到图片上并按空格键，即可选中或取消选中。然后选择“验证”。` +
        `有些验证码中没有任何包含${c}的图片：此时请不要选择任何图片，直接选择“验证”。`,
      picture: (n, total) => `第 ${n} 张图片，共 ${total} 张`,
      verify: "验证",
      audioSwitch: "语音验证码",
      newCaptcha: "换一个验证码",
      ready: (q) => `验证码已就绪。${q}。`,
      checking: "正在检查您的答案…",
      passed: "正确：您已通过验证。",
      wrong: "不太对：答案错误，或者此验证码已过期或已被回答过。这是一个新的验证码。",
      expired: "此验证码已过期。这是一个新的验证码。",
      passExpired: "通过的验证在表单提交前已过期。这是一个新的验证码。",
      timeLeft: (t) => `剩余时间：${t}`,
      warn: "此验证码的回答时间还剩一分钟。",
      audioTitle: "请收听录音",
      audioQuestion: "请输入您听到的数字",
      audioHint: "播放录音并输入您听到的数字，然后选择“验证”。空格不影响结果。",
      audioPlayer: "朗读的数字",
      audioReady: "语音验证码已就绪。请播放录音，然后输入您听到的数字。",
      pictureReady: (q) => `已切换回图片验证码。${q}。`,
      unreachable: (api) => `无法连接位于 ${api} 的验证码服务。请确认该服务正在运行，然后重试。`,
      timeout: (api) => `位于 ${api} 的验证码服务未能及时响应。请重试。`,
      retry: "重试",
      noImages: "该服务还没有可显示的图片。请稍后重试。",
      makeFailed: (status) => `该服务无法生成验证码（错误 ${status}）。请重试。`,
      unreadable: "该服务发送的验证码无法被此页面读取。请重试。",
      pictureFailed: (n, total) => `第 ${n} 张图片（共 ${total} 张）无法加载。请选择“换一个验证码”重试。`,
      audioFailed: "录音无法加载。请选择“换一个验证码”重试。",
      audioOff: "此服务未提供语音验证码。",
      answerFailed: (status) => `无法检查您的答案（错误 ${status}）。请重试。`,
      verdictUnreadable: "该服务发送的结果无法被此页面读取。请重试。",
      unknown: "出了点问题。请选择“换一个验证码”重试。",
      categories: { leopard: "豹子", cat: "猫", dog: "狗", car: "汽车" },
    },
  };

  // The language of widget host `el`: data-lang, else `hostLang` (a lang
  // attribute the page gave the host itself; the widget sets the host's
  // own to the language it shows), else the nearest lang attribute above
  // it. The primary subtag picks the table (pt-BR: pt, zh-Hant: zh),
  // English where there is none.
  function languageOf(el, hostLang) {
    const given = el.dataset.lang || hostLang || el.parentElement?.closest("[lang]")?.getAttribute("lang") || "en";
    const primary = given.toLowerCase().split("-")[0];
    return Object.hasOwn(kMessages, primary) ? primary : "en";
  }

  // "90s", "10m", "1h30m" or a bare number of seconds, as seconds; null for anything else.
  function parseLifetime(text) {
    if (!text) return null;
    if (/^\d+$/.test(text)) return Number(text) > 0 ? Number(text) : null;
    const m = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$/.exec(text.trim());
    if (!m || (!m[1] && !m[2] && !m[3])) return null;
    const seconds = Number(m[1] ?? 0) * 3600 + Number(m[2] ?? 0) * 60 + Number(m[3] ?? 0);
    return seconds > 0 ? seconds : null;
  }

  function clockText(seconds) {
    const s = Math.max(0, Math.ceil(seconds));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const rest = String(s % 60).padStart(2, "0");
    return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${rest}` : `${m}:${rest}`;
  }

  // The service address: data-api, else the origin this script was loaded
  // from (the service serves it), else this page's origin.
  const scriptOrigin = (() => {
    try {
      return new URL(document.currentScript.src).origin;
    } catch {
      return location.origin;
    }
  })();

  // A failure whose text is written for the person using the page; `status` is the HTTP status where one came;
  // `unavailable` when the service could not be reached or did not answer within kWaitMs.
  class WidgetError extends Error {
    constructor(message, status, unavailable = false) {
      super(message);
      this.status = status;
      this.unavailable = unavailable;
    }
  }

  let widgetCount = 0;

  function element(tag, props = {}, attrs = {}) {
    const el = Object.assign(document.createElement(tag), props);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    return el;
  }

  class Widget {
    constructor(host) {
      this.host = host;
      this.api = (host.dataset.api || scriptOrigin).replace(/\/+$/, "");
      this.fieldName = host.dataset.field || "tessaly-captchaid";
      // For a service whose captchas do not say their lifetime.
      this.lifetime = parseLifetime(host.dataset.lifetime);
      this.offerAudio = host.dataset.audio === "true";
      this.powWorkerUrl = host.dataset.powWorker || `${this.api}/pow-worker.js`;
      // The host's lang attribute as the page set it, before the widget
      // puts the language it shows there.
      this.hostLang = host.getAttribute("lang");
      this.lang = languageOf(host, this.hostLang);
      // The site's public key, sent as a query parameter: a header would cost a preflight.
      this.siteKey = host.dataset.sitekey || "";
      this.t = kMessages[this.lang];
      // What the question and hint show, so that a change of language
      // can say it again: {kind: "loading" | "failed" | "picture" | "audio", category, tiles}.
      this.showing = { kind: "loading" };
      // The captcha on show: {id, kind, tiles, answered, lifetime, deadline, answerAt}; null while loading or after a failure.
      this.current = null;
      // Bumped by every load, so that replies meant for an earlier captcha are dropped.
      this.generation = 0;
      this.timer = null;
      this.worker = null;
      // The object URL of the recording in the player, revoked when the next one replaces it.
      this.recordingUrl = null;
      // How many pictures the last captcha held: the placeholders while the next loads.
      this.shownCount = kMinPictures;
      this.build();
      this.followLanguage();
    }

    // The page may change data-lang or a lang attribute (the host's, the
    // document's, or one between) after load: the texts follow in place,
    // the captcha on show and its selection stay.
    followLanguage() {
      const changed = (records) => {
        for (const r of records) {
          // The widget's own write of the host's lang says nothing new.
          if (r.target === this.host && r.attributeName === "lang" && this.host.getAttribute("lang") !== this.lang) {
            this.hostLang = this.host.getAttribute("lang");
          }
        }
        const lang = languageOf(this.host, this.hostLang);
        if (lang !== this.lang) {
          this.lang = lang;
          this.t = kMessages[lang];
          this.renderTexts();
        }
        if (this.host.getAttribute("lang") !== this.lang) this.host.setAttribute("lang", this.lang);
      };
      // Kept so that destroy() can stop it: it watches the whole document
      // and would otherwise keep the widget alive and rewriting its texts.
      this.languageObserver = new MutationObserver(changed);
      this.languageObserver.observe(document.documentElement, {
        subtree: true, attributes: true, attributeFilter: ["lang", "data-lang"],
      });
    }

    // Every lasting text in the widget's language: its controls and what
    // the question and hint show now. Messages already announced stay.
    renderTexts() {
      const t = this.t;
      this.audio.setAttribute("aria-label", t.audioPlayer);
      this.spokenLabel.textContent = t.audioQuestion;
      this.verify.textContent = t.verify;
      this.audioSwitch.textContent = t.audioSwitch;
      this.newButton.textContent = t.newCaptcha;
      this.retry.textContent = t.retry;
      const shown = this.showing;
      if (shown.kind === "picture") {
        const category = t.categories[shown.category] ?? shown.category;
        this.question.textContent = t.question(category);
        this.hint.textContent = t.hint(category);
        shown.tiles.forEach((tile, i) => tile.querySelector("img").setAttribute("alt", t.picture(i + 1, shown.tiles.length)));
      } else if (shown.kind === "audio") {
        this.question.textContent = t.audioTitle;
        this.hint.textContent = t.audioHint;
      } else {
        this.question.textContent = shown.kind === "loading" ? t.loading : t.noCaptcha;
      }
      if (this.current?.lifetime && !this.timeLeft.hidden) {
        this.timeLeft.textContent = t.timeLeft(clockText((this.current.deadline - Date.now()) / 1000));
      }
    }

    build() {
      const n = ++widgetCount;
      const id = (part) => `tessaly-${n}-${part}`;
      const t = this.t;
      this.host.classList.add("tessaly-widget");
      this.host.setAttribute("lang", this.lang);
      this.question = element("p", { className: "tessaly-question", id: id("question"), tabIndex: -1 });
      this.hint = element("p", { className: "tessaly-hint", id: id("hint"), hidden: true });
      this.grid = element("div", { className: "tessaly-grid", hidden: true }, {
        role: "group", "aria-labelledby": id("question"), "aria-describedby": id("hint"),
      });
      this.audioPanel = element("div", { className: "tessaly-audio", hidden: true });
      this.audio = element("audio", { controls: true, preload: "auto" }, { "aria-label": t.audioPlayer });
      this.spoken = element("input", { type: "text", id: id("spoken"), autocomplete: "off", spellcheck: false }, {
        inputmode: "numeric", "aria-describedby": id("hint"),
      });
      this.spokenLabel = element("label", { htmlFor: id("spoken"), textContent: t.audioQuestion });
      this.audioPanel.append(this.audio, this.spokenLabel, this.spoken);
      this.timeLeft = element("p", { className: "tessaly-time", hidden: true });
      this.alertBox = element("div", { className: "tessaly-message tessaly-alert" }, { role: "alert" });
      this.statusBox = element("div", { className: "tessaly-message tessaly-status" }, { role: "status" });
      this.verify = element("button", { type: "button", className: "tessaly-primary", textContent: t.verify, hidden: true });
      this.audioSwitch = element("button", { type: "button", textContent: t.audioSwitch, hidden: !this.offerAudio }, {
        "aria-pressed": "false",
      });
      this.newButton = element("button", { type: "button", textContent: t.newCaptcha });
      // Shown only after the service could not be reached or stopped answering.
      this.retry = element("button", { type: "button", className: "tessaly-retry", textContent: t.retry, hidden: true });
      const actions = element("div", { className: "tessaly-actions" });
      actions.append(this.verify, this.retry, this.audioSwitch, this.newButton);
      this.field = element("input", { type: "hidden", name: this.fieldName, value: "" });
      this.host.replaceChildren(this.question, this.hint, this.grid, this.audioPanel, this.timeLeft,
        this.alertBox, this.statusBox, actions, this.field);

      this.verify.addEventListener("click", () => this.submit());
      this.newButton.addEventListener("click", () => this.load(this.kind(), { focus: true }));
      this.retry.addEventListener("click", () => this.load(this.kind(), { focus: true }));
      this.audioSwitch.addEventListener("click", () => {
        const toAudio = this.audioSwitch.getAttribute("aria-pressed") !== "true";
        this.load(toAudio ? "audio" : "picture", { focus: true });
      });
      // Enter in the digits field checks the answer instead of sending the site's form.
      this.spoken.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          this.submit();
        }
      });
    }

    kind() {
      return this.audioSwitch.getAttribute("aria-pressed") === "true" ? "audio" : "picture";
    }

    emit(name, detail) {
      this.host.dispatchEvent(new CustomEvent(`tessaly:${name}`, { bubbles: true, detail: { field: this.fieldName, ...detail } }));
    }

    request(path, options = {}) {
      return this.fetchText(this.api + path, options);
    }

    // Every request gives up after kWaitMs, so that a service that stops
    // answering is told as such instead of leaving the widget loading.
    unavailableError(e) {
      const timedOut = e.name === "TimeoutError";
      return new WidgetError(timedOut ? this.t.timeout(this.api) : this.t.unreachable(this.api), null, true);
    }

    async fetchText(url, options = {}) {
      try {
        const reply = await fetch(url, { ...options, signal: AbortSignal.timeout(kWaitMs) });
        return { ok: reply.ok, status: reply.status, text: await reply.text() };
      } catch (e) {
        throw this.unavailableError(e);
      }
    }

    clearMessages() {
      this.alertBox.textContent = "";
      this.statusBox.textContent = "";
      this.statusBox.className = "tessaly-message tessaly-status";
    }

    announce(text, tone) {
      this.statusBox.className = `tessaly-message tessaly-status${tone ? ` tessaly-${tone}` : ""}`;
      this.statusBox.textContent = text;
    }

    stopTimer() {
      clearInterval(this.timer);
      this.timer = null;
      this.timeLeft.hidden = true;
    }

    stopWorker() {
      this.worker?.terminate();
      this.worker = null;
    }

    // Shows the time left of the captcha on show, warns once a minute before
    // its end and, at the end, replaces it (a passed one as well, whose pass
    // the site could no longer verify).
    startTimer() {
      this.stopTimer();
      const mine = this.current;
      if (!mine.lifetime) return;
      let warned = false;
      const tick = () => {
        if (this.current !== mine) return;
        const left = (mine.deadline - Date.now()) / 1000;
        if (left <= 0) return this.expire();
        this.timeLeft.textContent = this.t.timeLeft(clockText(left));
        if (!warned && left <= kWarnSeconds && !mine.answered && mine.lifetime > kWarnSeconds) {
          warned = true;
          this.announce(this.t.warn);
        }
      };
      this.timeLeft.hidden = false;
      tick();
      this.timer = setInterval(tick, 1000);
    }

    expire() {
      const was = this.current;
      const passed = was.passed === true;
      this.field.value = "";
      this.emit("expired", { captchaid: was.id, passed });
      this.load(was.kind, { focus: this.host.contains(document.activeElement), after: passed ? this.t.passExpired : this.t.expired });
    }

    showLoading(kind) {
      this.clearMessages();
      this.stopTimer();
      this.stopWorker();
      this.showing = { kind: "loading" };
      this.question.textContent = this.t.loading;
      this.hint.hidden = true;
      this.verify.hidden = true;
      this.retry.hidden = true;
      this.audioPanel.hidden = true;
      this.host.setAttribute("aria-busy", "true");
      // Placeholders keep the widget's size while the pictures load.
      const placeholders = Array.from({ length: this.shownCount }, () => element("div", { className: "tessaly-tile tessaly-placeholder" }));
      this.layOut(this.shownCount);
      this.grid.replaceChildren(...placeholders);
      this.grid.setAttribute("aria-hidden", "true");
      this.grid.hidden = kind !== "picture";
      this.host.classList.remove("tessaly-passed");
    }

    failLoad(e) {
      this.current = null;
      this.showing = { kind: "failed" };
      this.question.textContent = this.t.noCaptcha;
      this.grid.hidden = true;
      this.grid.replaceChildren();
      this.audioPanel.hidden = true;
      this.hint.hidden = true;
      this.verify.hidden = true;
      this.host.setAttribute("aria-busy", "false");
      this.retry.hidden = !(e instanceof WidgetError && e.unavailable);
      this.showError(e);
      if (!this.retry.hidden) this.emit("unavailable", { message: e.message });
    }

    showError(e) {
      if (!(e instanceof WidgetError)) console.error(e);
      const message = e instanceof WidgetError ? e.message : this.t.unknown;
      this.alertBox.textContent = message;
      this.emit("error", { message, status: e.status ?? null });
    }

    // Loads a new captcha of `kind` ("picture" or "audio"); `after` is said
    // together with its readiness (why it was replaced); with `focus` the
    // question takes the focus once it is on show.
    async load(kind = "picture", { focus = false, after = "" } = {}) {
      const mine = ++this.generation;
      this.current = null;
      this.field.value = "";
      this.audioSwitch.setAttribute("aria-pressed", String(kind === "audio"));
      this.showLoading(kind);
      if (after) this.announce(after);
      try {
        const shown = kind === "audio" ? await this.fetchAudio(mine) : await this.fetchPictures(mine);
        if (mine !== this.generation) return;
        this.current = shown;
        this.host.setAttribute("aria-busy", "false");
        this.startTimer();
        const ready = kind === "audio" ? this.t.audioReady : this.t.ready(this.question.textContent);
        this.announce(after ? `${after} ${ready}` : ready);
        if (focus) this.question.focus();
      } catch (e) {
        if (mine === this.generation) this.failLoad(e);
      }
    }

    async fetchCaptcha(path) {
      const reply = await this.request(path);
      if (reply.status === 404 && path.startsWith("/audio")) throw new WidgetError(this.t.audioOff, 404);
      if (!reply.ok) {
        throw new WidgetError(reply.status === 503 ? this.t.noImages : this.t.makeFailed(reply.status), reply.status);
      }
      let c = null;
      try {
        c = JSON.parse(reply.text);
      } catch {
        c = null;
      }
      if (!c || typeof c.id !== "string" || c.id === "") throw new WidgetError(this.t.unreadable);
      return c;
    }

    async fetchPictures(mine) {
      const startedAt = Date.now();
      const site = this.siteKey ? `?sitekey=${encodeURIComponent(this.siteKey)}` : "";
      const c = await this.fetchCaptcha(`/captcha${site}`);
      const receivedAt = performance.now();
      const named = (s) => typeof s === "string" && s !== "";
      if (!named(c.question) || !Array.isArray(c.imgs) || c.imgs.length < kMinPictures ||
          c.imgs.length > kMaxPictures || !c.imgs.every(named)) {
        throw new WidgetError(this.t.unreadable);
      }
      this.startProof(c, mine);
      const tiles = await Promise.all(c.imgs.map((name, i) => this.makeTile(name, i, c.imgs.length)));
      if (mine !== this.generation) return null;
      this.showing = { kind: "picture", category: c.question, tiles };
      const category = this.t.categories[c.question] ?? c.question;
      this.question.textContent = this.t.question(category);
      this.hint.textContent = this.t.hint(category);
      this.shownCount = tiles.length;
      this.layOut(tiles.length);
      this.grid.replaceChildren(...tiles);
      this.grid.removeAttribute("aria-hidden");
      this.grid.hidden = false;
      this.hint.hidden = false;
      this.showVerify();
      return { id: c.id, kind: "picture", tiles, answered: false, ...this.timesOf(c, startedAt, receivedAt) };
    }

    async fetchAudio(mine) {
      const startedAt = Date.now();
      // The recording speaks the widget's language where the service has a voice for it.
      const site = this.siteKey ? `&sitekey=${encodeURIComponent(this.siteKey)}` : "";
      const c = await this.fetchCaptcha(`/audio?lang=${encodeURIComponent(this.lang)}${site}`);
      const receivedAt = performance.now();
      if (typeof c.audio !== "string" || c.audio === "") throw new WidgetError(this.t.unreadable);
      this.startProof(c, mine);
      const recording = await this.fetchRecording(`${this.api}/audio/${encodeURIComponent(c.audio)}`, mine);
      if (mine !== this.generation) return null;
      await this.loadAudio(recording);
      if (mine !== this.generation) return null;
      this.showing = { kind: "audio" };
      this.question.textContent = this.t.audioTitle;
      this.hint.textContent = this.t.audioHint;
      this.grid.hidden = true;
      this.grid.replaceChildren();
      this.spoken.value = "";
      this.spoken.disabled = false;
      this.audioPanel.hidden = false;
      this.hint.hidden = false;
      this.showVerify();
      return { id: c.id, kind: "audio", tiles: [], answered: false, ...this.timesOf(c, startedAt, receivedAt) };
    }

    // When captcha `c`, asked for at `startedAt` (Date.now) and received at
    // `receivedAt` (performance.now), may be answered: its lifetime in
    // seconds (the service's "expiresIn", else data-lifetime) and the
    // widget's deadline from it; and the moment from which an answer is
    // not judged too soon ("earliestAnswerMs" after the reply, which came
    // after the captcha was made).
    timesOf(c, startedAt, receivedAt) {
      const said = (v) => Number.isSafeInteger(v) && v > 0;
      const lifetime = said(c.expiresIn) ? c.expiresIn : this.lifetime;
      return {
        lifetime,
        deadline: lifetime ? startedAt + (lifetime - kLifetimeMarginSeconds) * 1000 : Infinity,
        answerAt: said(c.earliestAnswerMs) ? receivedAt + c.earliestAnswerMs : 0,
      };
    }

    showVerify() {
      this.verify.hidden = false;
      this.verify.disabled = false;
    }

    // The recording's bytes, fetched once: the service serves a recording
    // only a few times, and a player given its address could fetch it
    // again at every play. While the service is busy rendering others it
    // is asked again after the pause it names (Retry-After, when this page
    // may read it), a few times. Null once another captcha is on its way.
    async fetchRecording(url, mine) {
      for (let attempt = 1; ; attempt++) {
        let reply;
        try {
          reply = await fetch(url, { signal: AbortSignal.timeout(kWaitMs) });
        } catch (e) {
          throw this.unavailableError(e);
        }
        if (reply.status === 503 && attempt < kRecordingTries) {
          const seconds = Math.min(Math.max(Number(reply.headers.get("Retry-After")) || 1, 1), kMostRetrySeconds);
          await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
          if (mine !== this.generation) return null;
          continue;
        }
        if (!reply.ok) throw new WidgetError(this.t.audioFailed, reply.status);
        try {
          return await reply.blob();
        } catch {
          throw new WidgetError(this.t.audioFailed);
        }
      }
    }

    // Resolves once the recording (a Blob) can be played through.
    loadAudio(recording) {
      if (this.recordingUrl) URL.revokeObjectURL(this.recordingUrl);
      this.recordingUrl = URL.createObjectURL(recording);
      const url = this.recordingUrl;
      return new Promise((resolve, reject) => {
        const done = (ok) => {
          clearTimeout(timer);
          this.audio.oncanplaythrough = this.audio.onerror = null;
          if (ok) resolve();
          else reject(new WidgetError(this.t.audioFailed));
        };
        const timer = setTimeout(() => done(false), kWaitMs);
        this.audio.oncanplaythrough = () => done(true);
        this.audio.onerror = () => done(false);
        this.audio.src = url;
        this.audio.load();
      });
    }

    layOut(count) {
      this.grid.classList.toggle("tessaly-grid-wide", count > kThreeARow);
    }

    // Resolves once the picture is decoded, so that a grid is only shown whole.
    async makeTile(name, index, count) {
      const label = this.t.picture(index + 1, count);
      const tile = element("button", { type: "button", className: "tessaly-tile" }, { "aria-pressed": "false" });
      const img = element("img", { alt: label, draggable: false });
      const mark = element("span", { className: "tessaly-mark", textContent: "✓" }, { "aria-hidden": "true" });
      tile.append(img, mark);
      tile.addEventListener("click", () => {
        if (!this.current || this.current.answered) return;
        tile.setAttribute("aria-pressed", String(tile.getAttribute("aria-pressed") !== "true"));
      });
      await new Promise((resolve, reject) => {
        const fail = () => {
          clearTimeout(timer);
          img.removeAttribute("src");
          reject(new WidgetError(this.t.pictureFailed(index + 1, count)));
        };
        const timer = setTimeout(fail, kWaitMs);
        img.onload = () => {
          clearTimeout(timer);
          resolve();
        };
        img.onerror = fail;
        img.src = `${this.api}/image/${encodeURIComponent(name)}`;
      });
      return tile;
    }

    // A captcha reply may ask for a proof of work: the service's worker
    // script searches for the nonce while the person answers, and the
    // answer waits for it. Workers must come from the page's origin, so
    // the script is fetched and started from a blob (a page's policy needs
    // worker-src blob:, and the worker runs under that policy).
    startProof(c, mine) {
      this.proof = null;
      if (!c.pow || typeof c.pow !== "object") return;
      this.proof = (async () => {
        const reply = await this.fetchText(this.powWorkerUrl);
        if (!reply.ok) throw new WidgetError(this.t.makeFailed(reply.status), reply.status);
        if (mine !== this.generation) return null;
        const url = URL.createObjectURL(new Blob([reply.text], { type: "text/javascript" }));
        this.worker = new Worker(url);
        URL.revokeObjectURL(url);
        return new Promise((resolve, reject) => {
          this.worker.onmessage = (e) => resolve(e.data?.nonce);
          this.worker.onerror = () => reject(new WidgetError(this.t.unknown));
          this.worker.postMessage({ ...c.pow, captchaid: c.id });
        });
      })();
      this.proof.catch(() => {});
    }

    async submit() {
      const current = this.current;
      if (!current || current.answered || this.verify.disabled) return;
      const mine = this.generation;
      const body = { captchaid: current.id };
      if (current.kind === "audio") body.spoken = this.spoken.value;
      else body.selection = current.tiles.map((t) => (t.getAttribute("aria-pressed") === "true" ? 1 : 0));
      this.verify.disabled = true;
      this.clearMessages();
      this.announce(this.t.checking);
      // A right answer sent sooner than the service's minimum answer time
      // would be judged wrong: it waits out the rest, the person seeing
      // that it is being checked, while the proof of work runs alongside.
      const early = current.answerAt - performance.now();
      const waited = early > 0 ? new Promise((resolve) => setTimeout(resolve, early)) : null;
      try {
        if (this.proof) body.nonce = await this.proof;
        if (waited) await waited;
        if (mine !== this.generation) return;
        // Sent as text/plain, a simple request: the service refuses a
        // preflight that asks for Content-Type.
        const reply = await this.request("/answer", {
          method: "POST",
          headers: { "Content-Type": "text/plain" },
          body: JSON.stringify(body),
        });
        if (mine !== this.generation) return;
        if (!reply.ok) throw new WidgetError(this.t.answerFailed(reply.status), reply.status);
        const verdict = reply.text.trim();
        if (verdict !== "true" && verdict !== "false") throw new WidgetError(this.t.verdictUnreadable);
        if (verdict === "true") this.pass(current);
        else this.fail(current);
      } catch (e) {
        if (mine !== this.generation) return;
        this.verify.disabled = false;
        this.statusBox.textContent = "";
        this.showError(e);
      }
    }

    pass(current) {
      current.answered = true;
      current.passed = true;
      this.stopWorker();
      for (const tile of current.tiles) tile.disabled = true;
      this.spoken.disabled = true;
      this.verify.hidden = true;
      this.field.value = current.id;
      this.host.classList.add("tessaly-passed");
      this.announce(this.t.passed, "success");
      this.question.focus();
      this.emit("passed", { captchaid: current.id, kind: current.kind });
    }

    fail(current) {
      current.answered = true;
      this.emit("failed", { captchaid: current.id, kind: current.kind });
      this.load(current.kind, { focus: true, after: this.t.wrong });
    }
  }

  const widgets = new WeakMap();

  // Renders a widget in `host` (once; a second call returns the first widget).
  function render(host) {
    if (!widgets.has(host)) {
      const w = new Widget(host);
      widgets.set(host, w);
      w.load();
    }
    return widgets.get(host);
  }

  function renderAll() {
    for (const host of document.querySelectorAll(".tessaly")) render(host);
  }

  // Stops the widget of `host` for good (its clock, its proof of work, the
  // replies still on their way, its watch on the page's language) and forgets it, for a page that removes the
  // element: else its clock would fetch a new captcha at every expiry for
  // as long as the page lives. A later render() builds a new widget.
  function destroy(host) {
    const w = widgets.get(host);
    if (!w) return;
    widgets.delete(host);
    w.generation++;
    w.current = null;
    w.stopTimer();
    w.stopWorker();
    w.languageObserver.disconnect();
    if (w.recordingUrl) URL.revokeObjectURL(w.recordingUrl);
    w.recordingUrl = null;
    // The host's lang as the page set it: a later render() would take the
    // language this widget wrote there for the page's own.
    if (w.hostLang === null) host.removeAttribute("lang");
    else host.setAttribute("lang", w.hostLang);
  }

  window.Tessaly = {
    render,
    destroy,
    // Replaces the captcha of `host` with a new one, e.g. after the site
    // refused the form; a host without a widget gets one (one captcha, not two).
    reset: (host) => {
      const w = widgets.get(host);
      if (w) w.load(w.kind());
      else render(host);
    },
    messages: kMessages,
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", renderAll);
  else renderAll();
})();
